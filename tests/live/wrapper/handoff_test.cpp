#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/core/version.hpp"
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

TEST(Handoff, KeyRuleAndInstalledExecutable) {
    EXPECT_TRUE(env_key_eq("PATH", "PATH"));
    // Installed versions keep the executable at their root.
    EXPECT_EQ(installed_executable("/c/plugins/cache/morvat/zoz/1.10.23"), "/c/plugins/cache/morvat/zoz/1.10.23/zor");
    EXPECT_FALSE(env_key_eq("Path", "PATH"));
}

TEST(Handoff, AvailableOnlyForANewerVersionThatIsTrustworthy) {
    testsupport::TempHome home;  // CLAUDE_CONFIG_DIR = <user>/.claude
    EXPECT_EQ(handoff_available(), std::nullopt);  // no manifest

    auto root = home.root() / "cache" / "morvat" / "zoz";
    auto install_at = [&](const std::string& dir, const std::string& version_key) {
        auto exe = installed_executable(root / dir);
        fs::create_directories(exe.parent_path());
        std::error_code ec;
        fs::remove(exe, ec);
        fs::copy_file("/bin/true", exe);
        fs::permissions(exe, fs::perms::owner_all);
        // Copied later than the running build: a file time says "newer" every time.
        fs::last_write_time(exe, fs::last_write_time("/proc/self/exe") + std::chrono::hours(1));
        testsupport::write_file(plugin_manifest_path(), R"({"version":2,"plugins":{"zoz@morvat":[{"installPath":")" +
                                                            (root / dir).string() + "\"" + version_key + "}]}}");
        return exe;
    };
    EXPECT_EQ(plugin_manifest_path(), home.user() / ".claude/plugins/installed_plugins.json");

    const std::string ours = std::string(common::core::version::BUILD_VERSION);
    struct Case {
        std::string dir, version_key;
        bool hands_off;
    } cases[] = {
        {"99.0.0", R"(,"version":"99.0.0")", true},
        {"99.0.0", "", true},                              // version from the directory's name
        {"plugin-install", R"(,"version":"99.0.0")", true},
        {ours, R"(,"version":")" + ours + "\"", false},   // a copy of this very version
        {ours, "", false},
        {"1.0.0", R"(,"version":"1.0.0")", false},         // older
        {"plugin-install", "", false},                     // no telling
        {"plugin-install", R"(,"version":"next")", false},
    };
    for (const auto& c : cases) {
        auto exe = install_at(c.dir, c.version_key);
        EXPECT_EQ(handoff_available(), c.hands_off ? std::optional(exe) : std::nullopt) << c.dir << c.version_key;
    }

    auto exe = install_at("99.0.0", "");
    fs::permissions(exe, fs::perms::group_write, fs::perm_options::add);  // someone else could swap it
    EXPECT_EQ(handoff_available(), std::nullopt);
    fs::remove(exe);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), exe);  // ourselves
    EXPECT_EQ(handoff_available(), std::nullopt);
}
