// Pending drop-file sections: stored first, deleted after, reported when not.

#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live/context.hpp"
#include "support/lc_support.hpp"

namespace lc = live::context;
using namespace lctest;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

fs::path drop(const TempHome& th, const std::string& name) { return th.work() / ".claude" / name; }

}  // namespace

TEST(Pending, NoDropFilesChangesNothing) {
    TempHome th;
    std::string out = "existing payload\n";
    EXPECT_FALSE(lc::append_pending_sections(out, th.work(), "a1"));
    EXPECT_EQ(out, "existing payload\n");
    EXPECT_FALSE(fs::exists(context_file("a1")));
}

TEST(Pending, SectionGoesToContextAndPayload) {
    TempHome th;
    th.env().set("TZ", "UTC");
    write_file(drop(th, "a1-commune.md"), "hello world");
    // 2026-05-15T08:00:00Z
    struct timespec times[2] = {{1778832000, 0}, {1778832000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, drop(th, "a1-commune.md").c_str(), times, 0), 0);
    std::string out;
    ASSERT_TRUE(lc::append_pending_sections(out, th.work(), "a1"));
    EXPECT_EQ(out, "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello world\n");
    EXPECT_EQ(read_file(context_file("a1")).value(), out);
    EXPECT_FALSE(fs::exists(drop(th, "a1-commune.md")));
}

TEST(Pending, NewlineRulesAndOrder) {
    TempHome th;
    fs::create_directories(agent_dir("a1"));
    write_file(context_file("a1"), "# baseline\nprior state");  // last line without newline
    write_file(drop(th, "a1-commune.md"), "fresh body\n");
    write_file(drop(th, "a1-signoff.md"), "signoff only\n");
    std::string out = "<memformat>\nbody\n</memformat>\n\n";
    ASSERT_TRUE(lc::append_pending_sections(out, th.work(), "a1"));
    EXPECT_NE(out.find("</memformat>\n\n\n## Pending Commune (written "), std::string::npos) << out;
    EXPECT_LT(out.find("Pending Commune"), out.find("Pending Signoff"));
    EXPECT_TRUE(out.ends_with(")\nsignoff only\n"));
    EXPECT_EQ(count(out, "fresh body\n"), 1u);
    auto ctx = read_file(context_file("a1")).value();
    EXPECT_TRUE(ctx.starts_with("# baseline\nprior state\n## Pending Commune (written ")) << ctx;
    EXPECT_LT(ctx.find("Pending Commune"), ctx.find("Pending Signoff"));
    EXPECT_FALSE(fs::exists(drop(th, "a1-commune.md")));
    EXPECT_FALSE(fs::exists(drop(th, "a1-signoff.md")));

    std::string unended = "abc";
    write_file(drop(th, "a1-signoff.md"), "x");
    ASSERT_TRUE(lc::append_pending_sections(unended, th.work(), "a1"));
    EXPECT_TRUE(unended.starts_with("abc\n\n## Pending Signoff (written ")) << unended;
}

TEST(Pending, FailedAppendKeepsDropFileAndWarnsInRed) {
    TempHome th;
    // A directory where the context file should be cannot be appended to.
    fs::create_directories(context_file("a1"));
    write_file(drop(th, "a1-commune.md"), "keep me");
    write_file(drop(th, "a1-signoff.md"), "me too");
    std::string out = "payload\n";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lc::append_pending_sections(out, th.work(), "a1"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "payload\n");
    EXPECT_TRUE(fs::exists(drop(th, "a1-commune.md")));
    EXPECT_TRUE(fs::exists(drop(th, "a1-signoff.md")));
    std::string prefix = "\x1b[31m\u26a0 psyche-download: failed to append pending commune for a1 to " +
                         context_file("a1").string() + ": ";
    // (After the stamp's one warning, if any: the folder is attached as a worktree first.)
    EXPECT_NE(err.find(prefix), std::string::npos) << err;
    EXPECT_NE(err.find("(drop file retained for retry)\x1b[0m\n\x1b[31m\u26a0 psyche-download: failed to append "
                       "pending signoff for a1"),
              std::string::npos)
        << err;
}

TEST(Pending, OnlyOwnRegularDropFilesAreRead) {
    TempHome th;
    fs::path secret = th.root() / "secret.txt";
    write_file(secret, "not for the agent");
    fs::create_directories(th.work() / ".claude");
    fs::create_symlink(secret, drop(th, "a1-commune.md"));
    std::string out;
    EXPECT_FALSE(lc::append_pending_sections(out, th.work(), "a1"));
    EXPECT_TRUE(fs::is_symlink(drop(th, "a1-commune.md")));
    EXPECT_EQ(read_file(secret).value(), "not for the agent");
    if (::geteuid() == 0) {
        write_file(drop(th, "a1-signoff.md"), "planted");
        ASSERT_EQ(::chown(drop(th, "a1-signoff.md").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(lc::append_pending_sections(out, th.work(), "a1"));
        EXPECT_TRUE(fs::exists(drop(th, "a1-signoff.md")));
    }
    EXPECT_TRUE(out.empty());
}

TEST(Pending, InvalidIdTouchesNothing) {
    TempHome th;
    write_file(drop(th, "a.b-commune.md"), "x");
    std::string out;
    EXPECT_FALSE(lc::append_pending_sections(out, th.work(), "a.b"));
    EXPECT_TRUE(fs::exists(drop(th, "a.b-commune.md")));
    EXPECT_FALSE(fs::exists(th.home() / "psyches" / "tracked" / "agents"));
}
