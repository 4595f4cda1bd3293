// The installed-versions layout the CLI keeps (<root>/<X.Y.Z>/zor): the
// version switch of a session start, the settings sync, and the staged
// marketplace the build produces.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/json.hpp"
#include "common/tracked/repo.hpp"
#include "live/wrapper/handoff.hpp"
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

}  // namespace

TEST(VersionSwitch, MovesTheSessionToTheNewestVersionAndBackfillsTheRunningOne) {
    HookHome home;
    auto root = home.root() / "cache" / "morvat" / "zoz";
    fs::create_directories(root / "1.10.23");
    fs::copy_file(testsupport::zor_binary(), root / "1.10.23" / "zor");
    const std::string newer = "#!/bin/sh\n# the 1.10.24 build\n";
    make_version(root / "1.10.24", newer);
    testsupport::write_file(root / "1.10.24" / "hooks" / "hooks.json", "{\"hooks\":{}}");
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
    EXPECT_EQ(testsupport::read_file(root / "1.10.23" / "zor"), newer);
    EXPECT_EQ(fs::status(root / "1.10.23" / "zor").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(testsupport::read_file(root / "1.10.23" / "hooks" / "hooks.json"), "{\"hooks\":{}}");
    // The settings now mirror the switched path.
    auto settings = common::core::json::parse_strict(*testsupport::read_file(home.settings_file()));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["env"]["ZOR"], exe);
    EXPECT_EQ((*settings)["env"]["LIVE"], exe + " live");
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

TEST(SettingsSync, WritesTheMirrorAtomicallyAndTellsWhyItDidNot) {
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

    // The update itself: pretty-printed, other keys in place, written through a link.
    auto real = home.root() / "dotfiles" / "settings.json";
    testsupport::write_file(real, R"({"permissions":{"allow":["Bash"]},"env":{"ZOR":"OLD","K":"v"}})");
    fs::remove(home.settings_file());
    fs::create_symlink(real, home.settings_file());
    fs::remove(home.env_file());
    auto r = hooktest::run_hook("plugin-session-start", "");
    EXPECT_TRUE(fs::is_symlink(home.settings_file()));
    EXPECT_EQ(testsupport::read_file(real),
              "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ]\n  },\n  \"env\": {\n    \"ZOR\": \"" +
                  exe + "\",\n    \"K\": \"v\",\n    \"LIVE\": \"" + exe + " live\"\n  }\n}");
    EXPECT_FALSE(fs::exists(real.parent_path() / "settings.json.tmp"));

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
