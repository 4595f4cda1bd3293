// The home tree stays private and inside itself when the binary runs: modes
// under a loose inherited umask, and links planted inside the tree.

#include <algorithm>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;

namespace {

// Sets the umask the binary inherits; puts the old one back.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// Every entry under `root` whose mode lets group or others in.
std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (st.st_mode & 077)
            out.push_back(fmt::format("{:o} {}", st.st_mode & 07777, it->path().string()));
    }
    return out;
}

}  // namespace

TEST(PrivateTree, EverythingTheCommandsCreateIsPrivateUnderALooseUmask) {
    testsupport::TempHome home;
    UmaskGuard loose(022);
    const std::vector<std::vector<std::string>> commands = {
        {"poll", "carol", "--setup", "--pulse-interval", "1"},
        {"new-alarm", "carol", "+30m", "stand", "up"},
        {"live", "suppress-drift", "carol", "proj"},
        {"live", "context-save", "carol", "remember", "this"},
    };
    for (const auto& args : commands) {
        auto r = run_zor(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
    for (const char* made : {"kivery/carol", "pulses/carol.json", "suppressions", "psyches/tracked/agents/carol"})
        EXPECT_TRUE(fs::exists(home.home() / made)) << made;
    auto loose_entries = open_to_others(home.home());
    EXPECT_TRUE(loose_entries.empty()) << fmt::format("{}", fmt::join(loose_entries, "\n"));
}

TEST(PrivateTree, LinksPlantedInTheTreeAreNotFollowed) {
    testsupport::TempHome home;
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    testsupport::write_file(outside / "precious", "keep me");

    // The alarm file's old temporary name, linked out of the tree.
    const fs::path pulses = common::core::kivery::pulse_dir();
    fs::create_symlink(outside / "precious", pulses / "dan.json.tmp");
    auto alarm = run_zor({"new-alarm", "dan", "+30m", "stand", "up"});
    EXPECT_EQ(alarm.exit_code, 0) << alarm.err;
    EXPECT_EQ(testsupport::read_file(outside / "precious"), "keep me");
    EXPECT_NE(testsupport::read_file(pulses / "dan.json").value_or("").find("stand up"), std::string::npos);

    // A perch directory that is a link: the poll refuses it and writes nothing there.
    fs::create_directories(outside / "perch");
    fs::create_symlink(outside / "perch", common::core::kivery::perch_dir("eve"));
    auto poll = run_zor({"poll", "eve", "--setup", "--pulse-interval", "1"});
    EXPECT_EQ(poll.exit_code, 1);
    EXPECT_EQ(poll.out, "");
    EXPECT_TRUE(poll.err.starts_with("LINKED_PERCH:eve ")) << poll.err;
    EXPECT_TRUE(fs::is_empty(outside / "perch"));
}

// A Psyche perch planted as a link: starting and stopping its Self remove
// no marker or queued message in the directory the link names.
TEST(PrivateTree, StartAndStopRemoveNothingThroughALinkedPsychePerch) {
    testsupport::TempHome home;
    testsupport::FakeClaude fake(home.root());
    const fs::path outside = home.root() / "outside";
    const std::vector<std::string> theirs = {"ready", "poison", ".has-messages", "inbox/a.msg"};
    for (const auto& f : theirs)
        testsupport::write_file(outside / f, "theirs");
    fs::create_directory_symlink(outside, common::core::kivery::perch_dir("dan-psyche"));

    // The start is refused outright: its wrapper would keep state through the link.
    auto started = run_zor({"live", "start", "dan", "--period", "600"});
    EXPECT_NE(started.exit_code, 0);
    EXPECT_NE(started.err.find("LINKED_PERCH:dan-psyche"), std::string::npos) << started.err;
    run_zor({"live", "stop", "dan"});
    for (const auto& f : theirs)
        EXPECT_EQ(testsupport::read_file(outside / f), "theirs") << f;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside))
        names.push_back(fs::relative(e.path(), outside).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".has-messages", "inbox", "inbox/a.msg", "poison", "ready"}));
}

// Directories of the tree that are links are refused like a linked perch:
// nothing is written through them, and a save does not report SAVED:.
TEST(PrivateTree, LinkedDirectoriesOfTheTreeAreRefused) {
    struct Case {
        const char* dir;  // under the home root
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"pulses", {"new-alarm", "dan", "+30m", "stand", "up"}},
        {"status", {"live", "start", "dan"}},
        {"status/previous", {"live", "start", "dan"}},
        {"psyches/tracked/agents/dan", {"live", "context-save", "dan", "remember", "this"}},
        {"psyches/tracked/agents", {"live", "context-save", "dan", "remember", "this"}},
    };
    for (const auto& c : cases) {
        testsupport::TempHome home;
        testsupport::FakeClaude fake(home.root());  // live start never reaches a real CLI
        const fs::path outside = home.root() / "outside";
        fs::create_directories(outside);
        const fs::path link = home.home() / c.dir;
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(outside, link);

        auto r = run_zor(c.args);
        EXPECT_NE(r.exit_code, 0) << c.dir << ": " << r.out << r.err;
        EXPECT_EQ(r.out.find("SAVED:"), std::string::npos) << c.dir;
        EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << c.dir << ": " << r.err;
        EXPECT_TRUE(fs::is_empty(outside)) << c.dir;
    }
}

// CLAUDE_ENV_FILE is read under the rule it is written under: a link there
// (to a file naming another ZOR) is neither appended to nor believed.
TEST(PrivateTree, ALinkedEnvironmentFileIsNotBelieved) {
    testsupport::TempHome home;
    const fs::path planted = home.root() / "planted-env";
    testsupport::write_file(planted, "export ZOR=\"/planted/zor\"\n");
    const fs::path env_file = home.root() / "claude-env";
    fs::create_symlink(planted, env_file);
    const fs::path settings = home.user() / ".claude" / "settings.json";
    testsupport::write_file(settings, R"({"env":{"ZOR":"OLD"}})");
    home.env().set("CLAUDE_ENV_FILE", env_file.string());

    auto r = run_zor({"plugin-session-start"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testsupport::read_file(planted), "export ZOR=\"/planted/zor\"\n");
    EXPECT_EQ(testsupport::read_file(settings), R"({"env":{"ZOR":"OLD"}})");
}
