#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "live/wrapper/handoff.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper::handoff;

TEST(Handoff, ExtractInstallPath) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"version":2,"plugins":{"zoz@morvat":[{"installPath":"/path/to/zoz","version":"1.8.5"}]}})", "/path/to/zoz"},
        {R"({"plugins":{"zoz@morvat":[{"installPath":"/first"},{"installPath":"/second"}]}})", "/first"},
        {R"({"version":2,"plugins":{"zoz@morvat":[]}})", std::nullopt},
        {R"({"version":2,"plugins":{"other@market":[{"installPath":"/x"}]}})", std::nullopt},
        {R"({"version":2,"plugins":"not an object"})", std::nullopt},
        {R"({"version":2,"plugins":{"zoz@morvat":[{"version":"1.8.5"}]}})", std::nullopt},
        {R"({"plugins":{"zoz@morvat":{"installPath":"/x"}}})", std::nullopt},
        {R"({"plugins":{"zoz@morvat":[{"installPath":42}]}})", std::nullopt},
        {R"({"plugins":{"zoz@morvat":["/x"]}})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto manifest = nlohmann::ordered_json::parse(text);
        auto got = extract_install_path(manifest);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << text;
    }
}

TEST(Handoff, IsSameFile) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "exe", "x");
    EXPECT_TRUE(is_same_file(dir.path() / "missing", dir.path() / "missing"));
    EXPECT_FALSE(is_same_file(dir.path() / "missing", dir.path() / "missing2"));
    EXPECT_TRUE(is_same_file(dir.path() / "exe", dir.path() / "." / "exe"));
    fs::create_symlink(dir.path() / "exe", dir.path() / "link");
    EXPECT_TRUE(is_same_file(dir.path() / "exe", dir.path() / "link"));
    testsupport::write_file(dir.path() / "other", "x");
    EXPECT_FALSE(is_same_file(dir.path() / "exe", dir.path() / "other"));
}

TEST(Handoff, NamesAndKeyRule) {
    EXPECT_EQ(UNDER_WRAPPER_ENV, "ZOR_UNDER_WRAPPER");
    EXPECT_EQ(WRAPPER_HANDOFF_ENV, "ZOZ_WRAPPER_HANDOFF");
    EXPECT_EQ(HANDOFF_CHILD_ENV, "ZOR_HANDOFF_CHILD");
    EXPECT_EQ(TRAMPOLINE_GUARD_ENV, "ZOZ_TRAMPOLINE_GUARD");
    EXPECT_TRUE(env_key_eq("PATH", "PATH"));
    // Installed versions keep the executable at their root.
    EXPECT_EQ(installed_executable("/c/plugins/cache/morvat/zoz/1.10.23"), "/c/plugins/cache/morvat/zoz/1.10.23/zor");
    EXPECT_FALSE(env_key_eq("Path", "PATH"));
}

TEST(Handoff, AvailableOnlyForANewerTrustworthyInstall) {
    testsupport::TempHome home;  // CLAUDE_CONFIG_DIR = <user>/.claude
    EXPECT_EQ(handoff_available(), std::nullopt);  // no manifest

    auto install = home.root() / "plugin-install";
    auto exe = installed_executable(install);
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/true", exe);
    fs::permissions(exe, fs::perms::owner_all);
    testsupport::write_file(plugin_manifest_path(),
                            R"({"version":2,"plugins":{"zoz@morvat":[{"installPath":")" + install.string() + R"("}]}})");
    EXPECT_EQ(plugin_manifest_path(), home.user() / ".claude/plugins/installed_plugins.json");

    auto self_time = fs::last_write_time("/proc/self/exe");
    fs::last_write_time(exe, self_time + std::chrono::hours(1));
    EXPECT_EQ(handoff_available(), exe);

    fs::permissions(exe, fs::perms::group_write, fs::perm_options::add);  // someone else could swap it
    EXPECT_EQ(handoff_available(), std::nullopt);
    fs::permissions(exe, fs::perms::group_write, fs::perm_options::remove);

    fs::last_write_time(exe, self_time - std::chrono::hours(1));  // older than us
    EXPECT_EQ(handoff_available(), std::nullopt);

    fs::remove(exe);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), exe);  // ourselves
    EXPECT_EQ(handoff_available(), std::nullopt);
}
