// The installed-versions layout the CLI keeps (<root>/<X.Y.Z>/zor): the
// version switch of a session start, the settings sync, and the staged
// marketplace the build produces.

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/json.hpp"
#include "common/tracked/repo.hpp"
#include "live/wrapper/handoff.hpp"
#include "support/accounts.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/settings_sync.hpp"

namespace fs = std::filesystem;
using hooktest::HookHome;

namespace {

void make_version(const fs::path& dir, const std::string& exe_content, bool orphaned = false) {
    fs::create_directories(dir);
    if (!exe_content.empty()) {
        testsupport::write_file(dir / "zor", exe_content);
        ::chmod((dir / "zor").c_str(), 0755);
    }
    if (orphaned)
        testsupport::write_file(dir / ".orphaned_at", "1");
}

fs::path fixture(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// zor as its newer version: it answers as the version its directory names.
fs::path newer_build() { return fixture("fixture_newer_zor"); }

// <dir>/zor: the newer build, by a hard link (it is never written into).
void install_newer(const fs::path& dir) {
    fs::create_directories(dir);
    fs::create_hard_link(newer_build(), dir / "zor");
}

// The plugin's own hook list.
std::string plugin_hooks() { return *testsupport::read_file(fs::path(ZOR_TEST_SOURCE_DIR) / ".." / "plugin" / "hooks" / "hooks.json"); }

// <root>/1.10.23/zor: the built zor under its own name, as the CLI's cache
// holds it (a hard link: never written into, only replaced).
fs::path running_version(const fs::path& root) {
    fs::create_directories(root / "1.10.23");
    fs::create_hard_link(testsupport::zor_binary(), root / "1.10.23" / "zor");
    return root / "1.10.23" / "zor";
}

// The session still runs `running`: the environment file and the settings name it.
void expect_the_session_on(const HookHome& home, const fs::path& running, const char* what) {
    EXPECT_EQ(home.env_text(), "export ZOR=\"" + running.string() + "\"\nexport LIVE=\"" + running.string() + " live\"\n")
        << what;
    auto settings = common::core::json::parse_strict(testsupport::read_file(home.settings_file()).value_or(""));
    ASSERT_TRUE(settings) << what;
    EXPECT_EQ((*settings)["env"]["ZOR"], running.string()) << what;
}

ino_t inode(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(VersionSwitch, MovesTheSessionToTheNewestVersionAndBackfillsTheRunningOne) {
    HookHome home;
    auto root = home.root() / "cache" / "morvat" / "zoz";
    fs::create_directories(root / "1.10.23");
    fs::copy_file(testsupport::zor_binary(), root / "1.10.23" / "zor");
    install_newer(root / "1.10.24");
    testsupport::write_file(root / "1.10.24" / "hooks" / "hooks.json", plugin_hooks());
    make_version(root / "1.11.0", "#!/bin/sh\n", true);  // set aside by the CLI
    make_version(root / "1.12.0", "");                   // no executable
    make_version(root / "latest", "#!/bin/sh\n");
    make_version(root / "1.9.99", "#!/bin/sh\n");
    testsupport::write_file(home.env_file(), "export ZOR_SESSION_ID=\"earlier\"\r\nexport OTHER=\"1\"\n");

    auto r = hooktest::run_exe(root / "1.10.23" / "zor", "plugin-session-start", "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("[zor] version trampoline: upgrading from 1.10.23 to 1.10.24\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    std::string exe = (root / "1.10.24" / "zor").string();
    EXPECT_EQ(home.env_text(), "export ZOR_SESSION_ID=\"earlier\"\nexport OTHER=\"1\"\nexport ZOR=\"" + exe +
                                   "\"\nexport LIVE=\"" + exe + " live\"\n");
    // Replaced while it ran: written in place this would fail with "text file busy".
    EXPECT_EQ(fs::file_size(root / "1.10.23" / "zor"), fs::file_size(newer_build()));
    EXPECT_EQ(fs::status(root / "1.10.23" / "zor").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(testsupport::read_file(root / "1.10.23" / "hooks" / "hooks.json"), plugin_hooks());
    // A backfill already in place copies nothing: both files keep their inode.
    const ino_t exe_before = inode(root / "1.10.23" / "zor");
    const ino_t hooks_before = inode(root / "1.10.23" / "hooks" / "hooks.json");
    auto again = hooktest::run_exe(root / "1.10.23" / "zor", "plugin-session-start", "");
    EXPECT_EQ(again.err.find("failed"), std::string::npos) << again.err;
    EXPECT_EQ(inode(root / "1.10.23" / "zor"), exe_before);
    EXPECT_EQ(inode(root / "1.10.23" / "hooks" / "hooks.json"), hooks_before);
    // The settings now mirror the switched path.
    auto settings = common::core::json::parse_strict(*testsupport::read_file(home.settings_file()));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["env"]["ZOR"], exe);
    EXPECT_EQ((*settings)["env"]["LIVE"], exe + " live");
}

// Under umask 002 the CLI's cache holds a new version writable by its group,
// in a folder so too (-rwxrwxr-x): where that group is its owner's own (root's
// here, in accounts of the test's own) the session moves to it, and the
// static zor reads the accounts without the system's name-service modules.
TEST(VersionSwitch, AVersionCachedUnderUmask002IsTakenWhenItsGroupIsItsOwnersOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for accounts of its own";
    HookHome home;
    auto root = home.root() / "cache" / "morvat" / "zoz";
    const auto running = running_version(root);
    fs::create_directories(root / "1.10.24");
    fs::copy_file(newer_build(), root / "1.10.24" / "zor");
    ASSERT_EQ(::chmod((root / "1.10.24").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((root / "1.10.24" / "zor").c_str(), 0775), 0);
    auto said = testsupport::in_accounts("root:x:0:0::/root:/bin/sh\n", "root:x:0:\n", [&] {
        return hooktest::run_exe(running, "plugin-session-start", "").err;
    });
    if (!said)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_NE(said->find("[zor] version trampoline: upgrading from 1.10.23 to 1.10.24\n"), std::string::npos) << *said;
    EXPECT_EQ(said->find("failed"), std::string::npos) << *said;
    const std::string exe = (root / "1.10.24" / "zor").string();
    EXPECT_EQ(home.env_text(), "export ZOR=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n");
}

// The CLI writes a new version while sessions start: what is there may be cut
// short, empty, not yet executable or no file at all. Such a version is
// skipped with its line; nothing is installed and nothing points at it.
TEST(VersionSwitch, ANewerExecutableThatIsNotWholeIsNeitherInstalledNorPointedAt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // of <root>/1.10.24/zor
        const char* why;
    };
    const auto copy = [](std::uintmax_t cut, fs::perms perms) {
        return [=](const fs::path& exe) {
            fs::copy_file(testsupport::zor_binary(), exe);
            if (cut)
                fs::resize_file(exe, cut);
            fs::permissions(exe, perms);
        };
    };
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    const auto link = [](const fs::path& from) {
        return [=](const fs::path& exe) { fs::create_hard_link(from, exe); };
    };
    // An image for another machine: the kernel refuses to run it.
    const auto foreign = [&](const fs::path& exe) {
        fs::copy_file(fixture("fixture_process_probe"), exe);
        std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(18);
        const char aarch64_or_x86[2] = {static_cast<char>(EM_X86_64 == 62 ? 183 : 62), 0};
        f.write(aarch64_or_x86, 2);
    };
    const Case cases[] = {
        {"cut short", copy(1000000, exec), "not a complete executable"},
        {"another program", link(fixture("fixture_process_probe")), "did not answer as zor 1.10.24: it printed \""},
        {"zor of another version", link(testsupport::zor_binary()),
         "did not answer as zor 1.10.24: it printed \"zor 1.10.23\\x0a\" and exited 0"},
        {"an image for another machine", foreign, "could not be run: posix_spawn failed: Exec format error"},
        {"a shared library",
         [&](const fs::path& exe) {
             fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", exe);
             fs::permissions(exe, exec);
         },
         "did not answer as zor 1.10.24: it printed \""},
        {"empty", [&](const fs::path& exe) { testsupport::write_file(exe, ""); fs::permissions(exe, exec); }, "empty"},
        {"not executable yet", copy(0, fs::perms::owner_read | fs::perms::owner_write), "not executable"},
        {"a directory", [](const fs::path& exe) { fs::create_directories(exe); }, "not a regular file"},
        {"a FIFO", [](const fs::path& exe) { ASSERT_EQ(::mkfifo(exe.c_str(), 0755), 0); }, "not a regular file"},
        // The hand-off's rule: what anyone else could change is never run.
        {"writable by anyone",
         [&](const fs::path& exe) {
             fs::copy_file(newer_build(), exe);
             fs::permissions(exe, fs::perms::all);
         },
         "writable by others than its owner (mode 0777)"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (::geteuid() == 0)
        all.push_back({"another user's",
                       [&](const fs::path& exe) {
                           fs::copy_file(newer_build(), exe);
                           ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
                       },
                       "owned by another user (uid 65534)"});
    for (const auto& c : all) {
        HookHome home;
        const fs::path root = home.root() / "cache";
        const fs::path running = running_version(root);
        const ino_t before = inode(running);
        fs::create_directories(root / "1.10.24");
        c.make(root / "1.10.24" / "zor");
        testsupport::write_file(root / "1.10.24" / "hooks" / "hooks.json", "{\"hooks\":{}}");

        auto r = hooktest::run_exe(running, "plugin-session-start", "");
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_NE(r.err.find("[zor] version trampoline: backfill binary failed: " + (root / "1.10.24" / "zor").string() +
                             ": " + c.why),
                  std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("upgrading"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(inode(running), before) << c.what << ": the running executable was replaced";
        EXPECT_FALSE(fs::exists(root / "1.10.23" / "hooks")) << c.what;
        expect_the_session_on(home, running, c.what);
    }
}

// No write of the switch goes through a link: a running version's `hooks`
// that links elsewhere is refused, and with it the executable.
TEST(VersionSwitch, WritesNothingThroughALinkInTheRunningVersion) {
    HookHome home;
    const fs::path root = home.root() / "cache";
    const fs::path running = running_version(root);
    const ino_t before = inode(running);
    install_newer(root / "1.10.24");
    testsupport::write_file(root / "1.10.24" / "hooks" / "hooks.json", plugin_hooks());
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, root / "1.10.23" / "hooks");

    auto r = hooktest::run_exe(running, "plugin-session-start", "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("[zor] version trampoline: backfill hooks.json failed: Too many levels of symbolic links\n"),
              std::string::npos)
        << r.err;
    // Not switched, so not named.
    EXPECT_EQ(r.err.find("upgrading"), std::string::npos) << r.err;
    EXPECT_EQ(home.env_text().find("1.10.24"), std::string::npos) << home.env_text();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(root / "1.10.23" / "hooks"));
    EXPECT_EQ(inode(running), before);
}

// The binary and the hook list switch together or not at all: a newer hook
// list that is not the plugin's, or names a command the newer build lacks,
// moves neither; a binary that can't be copied takes the hook list with it;
// a hook list that can't be written puts the running executable back. The
// session is pointed at the newer version only once both are in: the
// environment file, the settings and the upgrade line named it whenever the
// hook list failed.
TEST(VersionSwitch, TheBinaryAndTheHookListSwitchTogetherOrNotAtAll) {
    std::string other_command = plugin_hooks();
    other_command.replace(other_command.find("hook-check"), 10, "hook-gone");
    struct Case {
        const char* what;
        std::string hooks;  // the newer hook list ("FIFO" and "folder": no file but that)
        std::function<void(const fs::path& running_dir)> arrange;
        bool limit = false;  // a file-size limit no executable fits
        std::string err;
    };
    const Case cases[] = {
        {"a FIFO", "FIFO", nullptr, false, "backfill hooks.json failed: "},
        {"a folder", "folder", nullptr, false, "backfill hooks.json failed: "},
        {"empty", "", nullptr, false, "backfill hooks.json failed: "},
        {"cut short", plugin_hooks().substr(0, 100), nullptr, false, "does not read as JSON"},
        {"not the hook list", "{\"hooks\":{}}", nullptr, false, "not the plugin's hook list"},
        {"a command the newer build lacks", other_command, nullptr, false,
         "has no command \"hook-gone\": `--help` exited 2"},
        {"binary can't be copied", plugin_hooks(), nullptr, true, "backfill binary failed: File too large"},
        {"hook list can't be written", plugin_hooks(),
         [](const fs::path& running_dir) { fs::create_directories(running_dir / "hooks" / "hooks.json"); }, false,
         "backfill hooks.json failed: Is a directory"},
    };
    for (const auto& c : cases) {
        HookHome home;
        const fs::path root = home.root() / "cache";
        const fs::path running = running_version(root);
        install_newer(root / "1.10.24");
        const fs::path newer_hooks = root / "1.10.24" / "hooks" / "hooks.json";
        if (c.hooks == "FIFO") {
            fs::create_directories(newer_hooks.parent_path());
            ASSERT_EQ(::mkfifo(newer_hooks.c_str(), 0644), 0);
        } else if (c.hooks == "folder") {
            fs::create_directories(newer_hooks);
        } else {
            testsupport::write_file(newer_hooks, c.hooks);
        }
        if (c.arrange)
            c.arrange(root / "1.10.23");
        testsupport::RunResult r;
        {
            std::optional<testsupport::FileSizeLimit> limit;
            if (c.limit)
                limit.emplace(1 << 20);
            r = hooktest::run_exe(running, "plugin-session-start", "");
        }
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        // The running version as it was: its executable (put back, when it had
        // been replaced) and no hook list.
        EXPECT_EQ(fs::file_size(running), fs::file_size(testsupport::zor_binary())) << c.what;
        EXPECT_FALSE(fs::is_regular_file(root / "1.10.23" / "hooks" / "hooks.json")) << c.what;
        EXPECT_EQ(fs::exists(root / "1.10.23" / "hooks"), c.arrange != nullptr) << c.what;
        // Nothing names the newer version but the refusal.
        EXPECT_EQ(r.err.find("upgrading"), std::string::npos) << c.what << ": " << r.err;
        expect_the_session_on(home, running, c.what);
    }
}

TEST(VersionSwitch, NothingHappensOutsideAVersionDirectoryOrWithoutANewerOne) {
    HookHome home;
    auto root = home.root() / "zoz";
    fs::create_directories(root / "1.10.23");
    fs::copy_file(testsupport::zor_binary(), root / "1.10.23" / "zor");
    make_version(root / "1.10.22", "#!/bin/sh\n");
    make_version(root / "1.10.023", "#!/bin/sh\n");  // the same version: never replaces the running one
    auto r = hooktest::run_exe(root / "1.10.23" / "zor", "plugin-session-start", "");
    EXPECT_EQ(r.err.find("trampoline"), std::string::npos) << r.err;
    EXPECT_NE(home.env_text().find("1.10.23/zor"), std::string::npos);

    auto from_build = hooktest::run_hook("plugin-session-start", "");  // build/zor: no version directory
    EXPECT_EQ(from_build.err.find("trampoline"), std::string::npos) << from_build.err;
}

TEST(SettingsSync, WritesTheMirrorAndTellsWhyItDidNot) {
    HookHome home;
    const std::string exe = hooktest::exe_text();
    struct Case {
        const char* what;
        std::optional<std::string> settings;  // nullopt: no file
        std::string err;
    };
    const Case cases[] = {
        {"update", R"({"permissions":{"allow":["Bash"]},"env":{"ZOR":"OLD","LIVE":"OLD live","K":"v"}})",
         "[zor] synced settings.json env: ZOR=" + exe + " LIVE=" + exe + " live\n"},
        {"missing", std::nullopt, "[zor] settings.json sync: file missing, skipping\n"},
        {"malformed", "{not json", "[zor] settings.json sync: malformed JSON, skipping\n"},
        {"array", "[1]", "[zor] settings.json sync: malformed JSON, skipping\n"},
    };
    for (const auto& c : cases) {
        fs::remove(home.settings_file());
        fs::remove(home.env_file());
        if (c.settings)
            testsupport::write_file(home.settings_file(), *c.settings);
        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(fs::exists(home.settings_file()), c.settings.has_value()) << c.what;
    }
    auto text = testsupport::read_file(home.settings_file());  // the "array" case left it alone
    EXPECT_EQ(text, "[1]");

    // The update itself: the user's text with env's two values set, written
    // at a link's target, with no file left beside it.
    auto real = home.root() / "dotfiles" / "settings.json";
    testsupport::write_file(real, R"({"permissions":{"allow":["Bash"]},"env":{"ZOR":"OLD","K":"v"}})");
    fs::remove(home.settings_file());
    fs::create_symlink(real, home.settings_file());
    fs::remove(home.env_file());
    auto r = hooktest::run_hook("plugin-session-start", "");
    EXPECT_TRUE(fs::is_symlink(home.settings_file()));
    EXPECT_EQ(testsupport::read_file(real),
              R"({"permissions":{"allow":["Bash"]},"env":{"ZOR":")" + exe + R"(","K":"v","LIVE":")" + exe + R"( live"}})");
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

// A parse and a render rewrote other keys' values (1E5 became 100000.0):
// every byte outside env's ZOR and LIVE values stays as the user wrote it.
TEST(SettingsSync, EveryByteButTheTwoValuesStaysAsTheUserWroteIt) {
    HookHome home;
    const std::string exe = hooktest::exe_text();
    const std::string text = "{\n"
                             "  \"big\": 123456789012345678901234567890,\n"
                             "  \"u64\": 18446744073709551616,\n"
                             "  \"exp\": 1E5,\n"
                             "  \"zero\": -0,\n"
                             "  \"env\": {\n"
                             "    \"ZOR\": \"OLD\",\n"
                             "    \"LIVE\": \"OLD live\",\n"
                             "    \"K\": 2.50\n"
                             "  },\n"
                             "  \"esc\" :[ \"\\u00e9\\/\" ]\n"
                             "}\n";
    testsupport::write_file(home.settings_file(), text);
    auto r = hooktest::run_hook("plugin-session-start", "");
    EXPECT_NE(r.err.find("[zor] synced settings.json"), std::string::npos) << r.err;
    std::string want = text;
    want.replace(want.find("\"OLD live\""), 10, "\"" + exe + " live\"");
    want.replace(want.find("\"OLD\""), 5, "\"" + exe + "\"");
    EXPECT_EQ(testsupport::read_file(home.settings_file()), want);
}

// A file its owner can't write is left alone, whoever runs the sync.
TEST(SettingsSync, RespectsAReadOnlyModeAsAnOrdinaryUser) {
    HookHome home;
    const std::string text = R"({"env":{"ZOR":"OLD"}})";
    testsupport::write_file(home.settings_file(), text);
    ASSERT_EQ(::chmod(home.settings_file().c_str(), 0444), 0);
    const ino_t before = inode(home.settings_file());
    auto r = hooktest::run_hook_unprivileged("plugin-session-start", "", home.root());
    if (!r)
        GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_NE(r->err.find("[zor] settings.json sync: write failed: Permission denied\n"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("synced"), std::string::npos) << r->err;
    EXPECT_EQ(testsupport::read_file(home.settings_file()), text);
    EXPECT_EQ(inode(home.settings_file()), before);
    EXPECT_EQ(fs::status(home.settings_file()).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// A 1 GB sparse settings.json took the sync 7.75 s, a 300 MB valid one
// 21.6 s: past the bound the file is not read, and a line says why.
TEST(SettingsSync, AHugeSettingsFileIsNotRead) {
    const std::string valid = R"({"env":{"ZOR":"OLD"},"pad":")" + std::string(5 << 20, 'x') + "\"}";
    for (const bool sparse : {true, false}) {
        HookHome home;
        testsupport::write_file(home.settings_file(), sparse ? "{" : valid);
        if (sparse)
            fs::resize_file(home.settings_file(), std::uintmax_t(1) << 30);
        const auto size = fs::file_size(home.settings_file());
        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_EQ(r.err, "[zor] settings.json sync: file over 4194304 bytes, skipping\n") << sparse;
        EXPECT_EQ(fs::file_size(home.settings_file()), size);
        if (!sparse) {
            EXPECT_EQ(testsupport::read_file(home.settings_file()), valid);
        }
    }
}

TEST(SettingsSync, KeepsTheModeTheSettingsFileHad) {
    HookHome home;
    for (unsigned mode : {0644u, 0600u}) {
        testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
        ASSERT_EQ(::chmod(home.settings_file().c_str(), mode), 0);
        fs::remove(home.env_file());
        auto r = hooktest::run_hook("plugin-session-start", "");
        ASSERT_NE(r.err.find("[zor] synced settings.json"), std::string::npos) << r.err;
        struct stat st{};
        ASSERT_EQ(::stat(home.settings_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// The settings mirror and the hand-off probe look in one config directory,
// by one rule: CLAUDE_CONFIG_DIR, else $HOME/.claude; USERPROFILE plays no part.
TEST(SettingsSync, FindsTheConfigDirectoryTheHandOffProbeLooksIn) {
    HookHome home;
    const fs::path decoy = home.root() / "profile";
    struct Case {
        const char* what;
        std::optional<fs::path> config;  // CLAUDE_CONFIG_DIR; nullopt: unset
        fs::path want;
    };
    const Case cases[] = {
        {"config dir", home.root() / "cfg", home.root() / "cfg"},
        {"empty config dir", fs::path(), home.user() / ".claude"},
        {"home", std::nullopt, home.user() / ".claude"},
    };
    for (const auto& c : cases) {
        if (c.config)
            home.env().set("CLAUDE_CONFIG_DIR", c.config->string());
        else
            home.env().unset("CLAUDE_CONFIG_DIR");
        home.env().set("USERPROFILE", decoy.string());
        EXPECT_EQ(zor::hooks::settings_sync::user_settings_path(), c.want / "settings.json") << c.what;
        EXPECT_EQ(live::wrapper::handoff::plugin_manifest_path(), c.want / "plugins" / "installed_plugins.json")
            << c.what;
        EXPECT_EQ(common::tracked::repo::claude_projects_root(), c.want / "projects") << c.what;
    }

    // The built hook: settings under USERPROFILE are never touched.
    testsupport::write_file(decoy / ".claude" / "settings.json", R"({"env":{"ZOR":"OLD"}})");
    testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
    fs::remove(home.env_file());
    auto r = hooktest::run_hook("plugin-session-start", "");
    EXPECT_NE(r.err.find("[zor] synced settings.json"), std::string::npos) << r.err;
    EXPECT_NE(testsupport::read_file(home.settings_file()).value_or("").find(hooktest::exe_text()), std::string::npos);
    EXPECT_EQ(testsupport::read_file(decoy / ".claude" / "settings.json"), R"({"env":{"ZOR":"OLD"}})");
}

TEST(Plugin, TheStagedMarketplaceHoldsTheBuiltExecutableAndItsHooks) {
    const fs::path market = ZOR_STAGED_MARKETPLACE;
    auto read_json = [](const fs::path& p) {
        auto text = testsupport::read_file(p);
        EXPECT_TRUE(text) << p;
        auto v = common::core::json::parse_strict(text.value_or(""));
        EXPECT_TRUE(v) << p;
        return v.value_or(common::core::json::Json{});
    };
    auto manifest = read_json(market / ".claude-plugin" / "marketplace.json");
    EXPECT_EQ(manifest["name"], "morvat");
    ASSERT_EQ(manifest["plugins"].size(), 1u);
    EXPECT_EQ(manifest["plugins"][0]["name"], "zoz");
    fs::path plugin = market / std::string(manifest["plugins"][0]["source"]);
    auto meta = read_json(plugin / ".claude-plugin" / "plugin.json");
    EXPECT_EQ(meta["name"], "zoz");
    EXPECT_EQ(meta["version"], ZOR_VERSION);
    EXPECT_EQ(manifest["plugins"][0]["version"], ZOR_VERSION);
    EXPECT_TRUE(fs::is_regular_file(plugin / "CHANGELOG.md"));
    // The executable sits where the hand-off probe and the version switch look.
    EXPECT_EQ(live::wrapper::handoff::installed_executable(plugin), plugin / "zor");
    // The built executable (without its debug sections), staged after the build.
    EXPECT_GE(fs::last_write_time(plugin / "zor"), fs::last_write_time(testsupport::zor_binary()));
    auto version = testsupport::run_process({(plugin / "zor").string(), "--version"});
    EXPECT_EQ(version.out, std::string("zor ") + ZOR_VERSION + "\n");

    auto hooks = read_json(plugin / "hooks" / "hooks.json")["hooks"];
    const std::pair<const char*, const char*> wanted[] = {{"SessionStart", "plugin-session-start"},
                                                          {"UserPromptSubmit", "hook-prompt"},
                                                          {"PreToolUse", "hook-check"},
                                                          {"Notification", "hook-idle"},
                                                          {"Stop", "hook-idle"}};
    HookHome home;
    for (const auto& [event, command] : wanted) {
        ASSERT_TRUE(hooks.contains(event)) << event;
        std::string line = hooks[event][0]["hooks"][0]["command"];
        EXPECT_EQ(line, std::string("\"${CLAUDE_PLUGIN_ROOT}/zor\" ") + command) << event;
        // Each hook the plugin names has its handler in this build.
        EXPECT_EQ(hooktest::run_hook(command, "").err.find("is not available in this build"), std::string::npos)
            << command;
    }
    EXPECT_EQ(hooks["Notification"][0]["matcher"], "idle_prompt");
}

// "upgrading from ... to ..." is said only once the session's environment
// file names the new version; one that can't be pointed at it is named.
TEST(VersionSwitch, TheUpgradeLineFollowsOnlyAPointedEnvironmentFile) {
    HookHome home;
    const fs::path root = home.root() / "cache";
    const fs::path running = running_version(root);
    install_newer(root / "1.10.24");
    const fs::path env = home.root() / "env-dir";
    fs::create_directories(env);
    home.env().set("CLAUDE_ENV_FILE", env.string());
    auto r = hooktest::run_exe(running, "plugin-session-start", "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("upgrading"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[zor] version trampoline: the environment file " + env.string() + " was not pointed at " +
                         (root / "1.10.24" / "zor").string() + ": it could not be read\n"),
              std::string::npos)
        << r.err;
    // The running version is backfilled all the same.
    EXPECT_EQ(fs::file_size(running), fs::file_size(newer_build()));
}
