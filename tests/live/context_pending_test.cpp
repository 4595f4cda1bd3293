// Pending drop-file sections: stored first, deleted after, reported when not.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live/pending_sections.hpp"
#include "support/lc_support.hpp"
#include "support/run.hpp"

namespace ps = live::pending_sections;
using namespace lctest;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// Builds the path of a drop file in the work tree's .claude folder. The tests write drops there
// and check whether each one is gone after consumption.
fs::path drop(const TempHome& th, const std::string& name) { return th.work() / ".claude" / name; }

}  // namespace

// With no drop files present, append_pending_sections returns false. It leaves the payload byte
// for byte as it was and creates no context file for the agent.
TEST(Pending, NoDropFilesChangesNothing) {
    TempHome th;
    std::string out = "existing payload\n";
    EXPECT_FALSE(ps::append_pending_sections(out, th.work(), "a1"));
    EXPECT_EQ(out, "existing payload\n");
    EXPECT_FALSE(fs::exists(context_file("a1")));
}

TEST(Pending, SectionGoesToContextAndPayload) {
    TempHome th;
    // UTC makes the heading's stamp render with a +00:00 offset, which the exact expected string
    // below needs.
    th.env().set("TZ", "UTC");
    write_file(drop(th, "a1-commune.md"), "hello world");
    // 2026-05-15T08:00:00Z
    struct timespec times[2] = {{1778832000, 0}, {1778832000, 0}};
    // Both access and modification times are pinned, so the heading's "written" stamp is fixed by
    // the file rather than by when the test runs.
    ASSERT_EQ(::utimensat(AT_FDCWD, drop(th, "a1-commune.md").c_str(), times, 0), 0);
    std::string out;
    ASSERT_TRUE(ps::append_pending_sections(out, th.work(), "a1"));
    // The section is a blank line, the heading, then the body, closed with a newline because the
    // drop had none. The context file receives exactly these same bytes.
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
    ASSERT_TRUE(ps::append_pending_sections(out, th.work(), "a1"));
    // The payload already ended in "\n\n", yet the section still brings its own leading newline,
    // so three newlines separate the closing tag from the heading.
    EXPECT_NE(out.find("</memformat>\n\n\n## Pending Commune (written "), std::string::npos) << out;
    // Commune is emitted before signoff, both in the payload and, as checked below, in the context
    // file.
    EXPECT_LT(out.find("Pending Commune"), out.find("Pending Signoff"));
    EXPECT_TRUE(out.ends_with(")\nsignoff only\n"));
    EXPECT_EQ(count(out, "fresh body\n"), 1u);
    auto ctx = read_file(context_file("a1")).value();
    // In the context file, only one newline is added to close "prior state" before the heading.
    // There is no blank line, unlike in the payload.
    EXPECT_TRUE(ctx.starts_with("# baseline\nprior state\n## Pending Commune (written ")) << ctx;
    EXPECT_LT(ctx.find("Pending Commune"), ctx.find("Pending Signoff"));
    EXPECT_FALSE(fs::exists(drop(th, "a1-commune.md")));
    EXPECT_FALSE(fs::exists(drop(th, "a1-signoff.md")));

    // A payload without a trailing newline gets one, plus the blank separator: "abc" becomes
    // "abc\n\n## Pending Signoff (written ...".
    std::string unended = "abc";
    write_file(drop(th, "a1-signoff.md"), "x");
    ASSERT_TRUE(ps::append_pending_sections(unended, th.work(), "a1"));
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
    // On a failed append, the call returns false and the payload stays unchanged. Both drops
    // remain so a later run can retry them.
    EXPECT_FALSE(ps::append_pending_sections(out, th.work(), "a1"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "payload\n");
    EXPECT_TRUE(fs::exists(drop(th, "a1-commune.md")));
    EXPECT_TRUE(fs::exists(drop(th, "a1-signoff.md")));
    std::string prefix = "\x1b[31m\u26a0 psyche-download: failed to append pending commune for a1 to " +
                         context_file("a1").string() + ": ";
    // (After the stamp's one warning, if any: the folder is attached as a worktree first.)
    EXPECT_NE(err.find(prefix), std::string::npos) << err;
    // Each failed drop gets its own line wrapped in red ANSI codes. The commune line ends and the
    // signoff line follows immediately, so commune is attempted and reported first.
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
    // A drop that is a symbolic link is not followed. The link stays, its target's text is
    // unchanged, and nothing is appended.
    fs::create_symlink(secret, drop(th, "a1-commune.md"));
    std::string out;
    EXPECT_FALSE(ps::append_pending_sections(out, th.work(), "a1"));
    EXPECT_TRUE(fs::is_symlink(drop(th, "a1-commune.md")));
    EXPECT_EQ(read_file(secret).value(), "not for the agent");
    // Only root can give a file to another uid. A drop owned by someone else is skipped and left
    // in place.
    if (::geteuid() == 0) {
        write_file(drop(th, "a1-signoff.md"), "planted");
        ASSERT_EQ(::chown(drop(th, "a1-signoff.md").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ps::append_pending_sections(out, th.work(), "a1"));
        EXPECT_TRUE(fs::exists(drop(th, "a1-signoff.md")));
    }
    EXPECT_TRUE(out.empty());
}

TEST(Pending, InvalidIdTouchesNothing) {
    TempHome th;
    // An id containing a dot is refused before any drop is read or the tracked agents folder is
    // created.
    write_file(drop(th, "a.b-commune.md"), "x");
    std::string out;
    EXPECT_FALSE(ps::append_pending_sections(out, th.work(), "a.b"));
    EXPECT_TRUE(fs::exists(drop(th, "a.b-commune.md")));
    EXPECT_FALSE(fs::exists(th.home() / "psyches" / "tracked" / "agents"));
}

// Self appends to its commune drop while downloads consume it (a stand-in
// writer appending numbered lines the way `echo >>` does): every line ends up
// stored with the context or still waiting in the drop, exactly once.
TEST(Pending, TextAppendedWhileADownloadRunsIsNeverLost) {
    TempHome th;
    put_context("a1", "# baseline\n");
    const fs::path commune = drop(th, "a1-commune.md");
    fs::create_directories(commune.parent_path());
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // The writer reopens with O_APPEND for every line, so each line is a single appending write.
    // `written` advances only after the write fully succeeded, so every counted line is on disk.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string line = "line-" + std::to_string(i) + "\n";
            int fd = ::open(commune.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                std::abort();
            ::close(fd);
            written = i + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // Twenty separate download processes consume the drop while the writer keeps appending to it.
    for (int run = 0; run < 20; ++run) {
        auto r = testsupport::run_zor({"live", "psyche-download", "a1"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    stop = true;
    writer.join();

    std::map<int, int> seen;
    // Counts occurrences of each "line-N" by its number. The baseline and section headings are
    // ignored because they lack the prefix.
    auto tally = [&](const std::string& text) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("line-"))
                ++seen[std::stoi(line.substr(5))];
    };
    tally(read_file(context_file("a1")).value());
    // The drop may not exist after the last consumption, so a missing file counts as empty.
    tally(read_file(commune).value_or(""));
    std::vector<int> lost, doubled;
    for (int i = 0; i < written; ++i) {
        if (seen[i] == 0)
            lost.push_back(i);
        else if (seen[i] > 1)
            doubled.push_back(i);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << written << " lines lost, first line-" << lost.front();
    EXPECT_TRUE(doubled.empty()) << doubled.size() << " lines stored twice";
    // No file named after the drop with a dotted suffix may remain once all runs have finished.
    EXPECT_TRUE(std::none_of(fs::directory_iterator(commune.parent_path()), fs::directory_iterator(),
                             [](const auto& e) { return e.path().filename().string().starts_with("a1-commune.md."); }))
        << "no taken file is left";
}

// A drop that is not UTF-8 is neither shown nor lost: it is set aside under a
// name no consumer takes, and one warning says where.
TEST(Pending, ADropThatIsNotUtf8IsSetAsideAndNamed) {
    TempHome th;
    put_context("a1", "# baseline\n");
    const fs::path commune = drop(th, "a1-commune.md");
    // 0xe9 opens a three-byte UTF-8 sequence but is followed by a space, so decoding fails at
    // offset 3, right after the three bytes of "caf".
    write_file(commune, "caf\xe9 au lait");
    write_file(drop(th, "a1-signoff.md"), "good night\n");
    auto r = testsupport::run_zor({"live", "psyche-download", "a1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The valid signoff drop is still delivered even though the commune drop is rejected.
    EXPECT_TRUE(r.out.ends_with(")\ngood night\n")) << r.out;
    EXPECT_EQ(r.out.find("caf"), std::string::npos);
    EXPECT_FALSE(fs::exists(commune));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(commune.parent_path()))
        if (e.path().filename().string().starts_with("a1-commune.md.unreadable-"))
            aside.push_back(e.path());
    // Exactly one set-aside file exists, and it holds the original bytes unchanged.
    ASSERT_EQ(aside.size(), 1u) << r.err;
    EXPECT_EQ(read_file(aside[0]).value(), "caf\xe9 au lait");
    const std::string warning = "WARNING: " + commune.string() +
                                " is not valid UTF-8 (byte 0xe9 at offset 3); set aside as " + aside[0].string() + "\n";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;

    // Said once: the next download finds no drop.
    auto again = testsupport::run_zor({"live", "psyche-download", "a1"});
    // The drop is gone after the first run, so a second run prints no warning about it.
    EXPECT_EQ(again.err.find("WARNING: " + commune.string()), std::string::npos) << again.err;
}

// A repair of the agent's folder left unfinished (its commit refused) is not
// written into: the drop file waits, and lands once the repair finishes.
TEST(Pending, AnUnfinishedRepairKeepsTheDropFile) {
    TempHome th;
    write_file(drop(th, "a1-commune.md"), "first");
    std::string out;
    // The first append creates the context and the agent's tracked folder, which the repair setup
    // below relies on.
    ASSERT_TRUE(ps::append_pending_sections(out, th.work(), "a1"));
    const fs::path seed = agent_dir("a1").parent_path().parent_path() / "seed";
    // A leftover "a1.repair-1-1" directory marks an unfinished repair. The lock on the agent's
    // branch ref below makes that repair's commit fail.
    fs::create_directories(agent_dir("a1").parent_path() / "a1.repair-1-1");
    write_file(seed / "refs" / "heads" / "a-a1.lock", "");
    const std::string before = read_file(context_file("a1")).value();
    write_file(drop(th, "a1-commune.md"), "second");

    testing::internal::CaptureStderr();
    std::string held;
    // While the repair cannot finish, the call returns false and reports it. The context bytes
    // stay as they were and the drop is kept.
    EXPECT_FALSE(ps::append_pending_sections(held, th.work(), "a1"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("repair unfinished"), std::string::npos);
    EXPECT_EQ(read_file(context_file("a1")).value(), before);
    EXPECT_TRUE(fs::exists(drop(th, "a1-commune.md")));

    // Once the branch lock is removed, the repair can complete. The next call appends "second" and
    // consumes the drop.
    fs::remove(seed / "refs" / "heads" / "a-a1.lock");
    std::string landed;
    ASSERT_TRUE(ps::append_pending_sections(landed, th.work(), "a1"));
    EXPECT_NE(read_file(context_file("a1")).value().find("second"), std::string::npos);
    EXPECT_FALSE(fs::exists(drop(th, "a1-commune.md")));
}
