/*
 * Tests the home-tree path helpers. The root is picked from environment variables; some helpers
 * create their directories owner-only (0700) and others only name a path; failure to obtain the
 * root is reported as an error. The default-root functions take an injected lookup, so they are
 * tested as pure functions of a map. The rest read the real environment through TempHome's env().
 * The root is resolved on each call, so changing a variable mid-test moves the paths later calls
 * return.
 */
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::core::kivery;

namespace {

// Wraps a fixed map as an EnvLookup. A name absent from the map yields nullopt, while one mapped
// to "" yields the empty string, so cases can tell unset from empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type
    // bits. A failed stat records a test failure and returns 0 from the zeroed struct.
    return st.st_mode & 07777;
}

bool ends_with(const fs::path& p, const std::vector<std::string>& tail) {
    std::vector<std::string> parts;
    for (const auto& c : p)
        parts.push_back(c.string());
    if (parts.size() < tail.size())
        return false;
    // Compares only the last tail.size() components, e.g. /h/psyches/tracked against
    // {"psyches","tracked"} checks the final two.
    return std::equal(tail.begin(), tail.end(), parts.end() - static_cast<long>(tail.size()));
}

}  // namespace

TEST(HomeRoot, DefaultsArePureFunctionsOfTheEnvironment) {
    EXPECT_EQ(root_override(env_of({{"VER_EZUD", "/h"}})), fs::path("/h"));
    // An empty value, and one with the byte 0xff that is not valid text, are both ignored as if
    // unset.
    EXPECT_FALSE(root_override(env_of({{"VER_EZUD", ""}})));
    EXPECT_FALSE(root_override(env_of({{"VER_EZUD", "/bad\xff"}})));
    EXPECT_FALSE(root_override(env_of({})));

    struct Case {
        std::map<std::string, std::string> env;
        std::optional<fs::path> windows;
        std::optional<fs::path> unix;
    };
    // Each case computes both defaults from the same map. An empty or unusable LOCALAPPDATA falls
    // back to USERPROFILE/AppData/Local, a relative XDG_DATA_HOME is passed over for
    // HOME/.local/share, and an empty USERPROFILE still yields a relative path.
    const std::vector<Case> cases = {
        {{{"LOCALAPPDATA", "D"}, {"USERPROFILE", "U"}}, fs::path("D") / "zoz", std::nullopt},
        {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "zoz", std::nullopt},
        {{{"LOCALAPPDATA", "\xff"}, {"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "zoz",
         std::nullopt},
        {{{"USERPROFILE", ""}}, fs::path("AppData") / "Local" / "zoz", std::nullopt},
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/u"}}, std::nullopt, fs::path("/x/zoz")},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/u"}}, std::nullopt, fs::path("/u/.local/share/zoz")},
        {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/u"}}, std::nullopt, fs::path("/u/.local/share/zoz")},
        {{{"HOME", ""}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto w = windows_default_root(env_of(c.env));
        auto u = unix_default_root(env_of(c.env));
        // Both results are reduced to optional, so an error on either side compares equal to
        // nullopt.
        EXPECT_EQ(w ? std::optional(*w) : std::nullopt, c.windows);
        EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.unix);
    }
    // Unlike an empty USERPROFILE, leaving it out altogether when LOCALAPPDATA is empty is an
    // error with this text.
    auto none = windows_default_root(env_of({{"LOCALAPPDATA", ""}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

TEST(HomeRoot, VerEzudIsTakenVerbatimAndCreatedPrivate) {
    testsupport::TempHome home;
    auto root = home.root() / "fresh" / "nested";
    home.env().set("VER_EZUD", root.string());
    EXPECT_EQ(ver_ezud(), root);
    EXPECT_TRUE(fs::is_directory(root));
    // The root and each parent the call had to make are created 0700.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(home.root() / "fresh"), 0700u);
    EXPECT_EQ(bin_dir(), root / "bin");
    EXPECT_EQ(mode_of(root / "bin"), 0700u);
}

TEST(HomeRoot, EmptyVerEzudFallsBackToTheUserDataDirectory) {
    testsupport::TempHome home;
    home.env().set("VER_EZUD", "");
    auto expected = home.user() / ".local" / "share" / "zoz";
    // With VER_EZUD empty, the root is HOME/.local/share/zoz and is created; setting XDG_DATA_HOME
    // afterwards moves it.
    EXPECT_EQ(ver_ezud(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    home.env().set("XDG_DATA_HOME", (home.root() / "xdg").string());
    EXPECT_EQ(ver_ezud(), home.root() / "xdg" / "zoz");
}

TEST(PathLayout, HelpersNameEveryPathAndCreateOnlyTheirOwnDirectories) {
    testsupport::TempHome home;
    const fs::path h = home.home();
    EXPECT_EQ(kivery_dir(), h / "kivery");
    EXPECT_EQ(perch_dir("alpha"), h / "kivery" / "alpha");
    EXPECT_EQ(ready_file("alpha"), h / "kivery" / "alpha" / "ready");
    EXPECT_EQ(info_file("alpha"), h / "kivery" / "alpha" / "info.json");
    EXPECT_EQ(last_commune_epoch_path("alpha"), h / "kivery" / "alpha" / ".last-commune-epoch");
    // Per-perch helpers only name paths; the perch directory itself is not made.
    EXPECT_FALSE(fs::exists(h / "kivery" / "alpha"));

    EXPECT_TRUE(ends_with(tracked_root(), {"psyches", "tracked"}));
    EXPECT_EQ(psyche_dir(), tracked_root());
    EXPECT_EQ(seed_path(), tracked_root() / "seed");
    EXPECT_EQ(agent_worktree_path("a_b"), tracked_root() / "agents" / "a_b");
    EXPECT_EQ(tracked_agent_info_path("a_b"), tracked_root() / "agents" / "a_b" / "info.json");
    EXPECT_EQ(project_worktree_path("my_proj"), tracked_root() / "projects" / "my_proj");
    EXPECT_EQ(echo_input_path(1713600000), h / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
    // None of the tracked-tree file helpers create anything, not even a parent directory.
    for (const auto& p : {seed_path(), agent_worktree_path("a_b"), tracked_agent_info_path("a_b"),
                          tracked_agent_info_path("a_b").parent_path(), project_worktree_path("my_proj"),
                          echo_input_path(1)})
        EXPECT_FALSE(fs::exists(p)) << p;

    EXPECT_EQ(status_dir(), h / "status");
    EXPECT_EQ(bin_dir(), h / "bin");
    EXPECT_EQ(pulse_dir(), h / "pulses");
    EXPECT_EQ(last_seen_version_path(), h / "last-seen-version.json");
    EXPECT_FALSE(fs::exists(last_seen_version_path()));
    // The directories resolved by the helpers called above exist and are owner-only.
    for (const auto& d : {h / "kivery", h / "psyches", h / "psyches" / "tracked", h / "status", h / "bin", h / "pulses"}) {
        EXPECT_TRUE(fs::is_directory(d)) << d;
        EXPECT_EQ(mode_of(d), 0700u) << d;
    }

    EXPECT_EQ(agent_branch_name("alpha-1"), "a-alpha-1");
    EXPECT_EQ(project_branch_name("foo"), "p-foo");
    EXPECT_EQ(project_branch_name("my_proj"), "p-my_proj");
}

TEST(PathLayout, ConcurrentCreationSucceeds) {
    testsupport::TempHome home;
    home.env().set("VER_EZUD", (home.root() / "race" / "home").string());
    std::vector<std::thread> threads;
    // Eight threads race to create the same nested levels. The tree must exist afterwards, and no
    // call may end the process because another thread created a level first.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            (void)kivery_dir();
            (void)tracked_root();
            (void)pulse_dir();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(fs::is_directory(home.root() / "race" / "home" / "psyches" / "tracked"));
}

TEST(PathLayout, AHomeThatCantBeHadIsTheRootsErrorAndNoHelperEndsTheProcess) {
    testsupport::TempHome home;
    testsupport::write_file(home.root() / "plain", "x");
    home.env().set("VER_EZUD", (home.root() / "plain" / "home").string());
    // A plain file in the path makes creation fail with the ENOTDIR text, yet ver_ezud still
    // returns the configured path instead of throwing.
    EXPECT_EQ(home_root().error(), "Failed to create VER_EZUD directory: Not a directory");
    EXPECT_EQ(ver_ezud(), home.root() / "plain" / "home");

    home.env().set("VER_EZUD", "");
    home.env().set("HOME", (home.root() / "plain").string());
    EXPECT_EQ(home_root().error(), "Failed to create zoz home directory: Not a directory");
    home.env().unset("HOME");
    EXPECT_EQ(home_root().error(), "XDG_DATA_HOME or HOME must be set");
    // Only when no root can be named at all does ver_ezud throw runtime_error.
    EXPECT_THROW((void)ver_ezud(), std::runtime_error);

    // A root that is a file (or a FIFO) is no home either; each helper still
    // names its path, and the write that needs it fails.
    const fs::path root = home.root() / "plain";
    home.env().set("VER_EZUD", root.string());
    EXPECT_EQ(home_root().error(), "Failed to create VER_EZUD directory: Not a directory");
    EXPECT_EQ(perch_dir("a"), root / "kivery" / "a");
    EXPECT_EQ(seed_path(), root / "psyches" / "tracked" / "seed");
    EXPECT_EQ(status_dir(), root / "status");
    EXPECT_EQ(bin_dir(), root / "bin");
    EXPECT_EQ(pulse_dir(), root / "pulses");
    // A write below such a root fails with not_a_directory, returned as an error value rather than
    // thrown.
    auto write = atomic_write_string(status_dir() / "a.json", "{}");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), std::errc::not_a_directory);

    // A directory the helpers own that is reached through a link is the
    // root's refusal, with that directory's own words.
    const std::pair<const char*, const char*> owned[] = {
        {"kivery", "Failed to create kivery directory"},   {"psyches", "Failed to create psyche directory"},
        {"status", "Failed to create status directory"},   {"bin", "Failed to create bin dir"},
        {"pulses", "Failed to create pulse directory"},     {"status/previous", "Failed to create previous log directory"},
    };
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    // For each owned directory the root is first accepted. A link planted there then makes
    // home_root refuse with that directory's message and the link's path, and nothing is created
    // in the link's target.
    for (const auto& [dir, failure] : owned) {
        const fs::path tree = home.root() / "tree" / dir;
        home.env().set("VER_EZUD", tree.string());
        fs::create_directories((tree / dir).parent_path());
        EXPECT_EQ(home_root(), tree) << dir;
        fs::create_directory_symlink(outside, tree / dir);
        EXPECT_EQ(home_root().error(), fmt::format("{}: {} is a symbolic link", failure, (tree / dir).string()));
        EXPECT_TRUE(fs::is_empty(outside)) << dir;
    }
}

TEST(EpochPidToken, NanosecondsDashPid) {
    auto token = epoch_pid_token().value();
    auto dash = token.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(token.substr(dash + 1), std::to_string(::getpid()));
    auto nanos = std::stoull(token.substr(0, dash));
    // The part before the dash must parse as a nanosecond count above a fixed lower bound, and the
    // part after it is this process's pid.
    EXPECT_GT(nanos, 1'700'000'000'000'000'000ull);
}
