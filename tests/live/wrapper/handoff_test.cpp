#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <unistd.h>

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
    // A zor that answers as the version its directory names (or NEWER_ZOR_VERSION).
    const fs::path newer_zor = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor";
    auto install_at = [&](const std::string& dir, const std::string& version_key) {
        auto exe = installed_executable(root / dir);
        fs::create_directories(exe.parent_path());
        std::error_code ec;
        fs::remove(exe, ec);
        fs::create_hard_link(newer_zor, exe);
        testsupport::write_file(plugin_manifest_path(), R"({"version":2,"plugins":{"zoz@morvat":[{"installPath":")" +
                                                            (root / dir).string() + "\"" + version_key + "}]}}");
        return exe;
    };
    EXPECT_EQ(plugin_manifest_path(), home.user() / ".claude/plugins/installed_plugins.json");

    const std::string ours = std::string(common::core::version::BUILD_VERSION);
    struct Case {
        std::string dir, version_key;
        const char* answers;  // NEWER_ZOR_VERSION; nullptr: its directory's name
        bool hands_off;
    } cases[] = {
        {"99.0.0", R"(,"version":"99.0.0")", nullptr, true},
        {"99.0.0", "", nullptr, true},                              // version from the directory's name
        {"plugin-install", R"(,"version":"99.0.0")", "99.0.0", true},
        {ours, R"(,"version":")" + ours + "\"", nullptr, false},   // a copy of this very version
        {ours, "", nullptr, false},
        {"1.0.0", R"(,"version":"1.0.0")", nullptr, false},         // older
        {"plugin-install", "", nullptr, false},                     // no telling
        {"plugin-install", R"(,"version":"next")", nullptr, false},
        // Newer by its record, but it answers as another version.
        {"99.0.0", "", "1.10.23", false},
        {"plugin-install", R"(,"version":"99.0.0")", nullptr, false},
    };
    for (const auto& c : cases) {
        if (c.answers)
            home.env().set("NEWER_ZOR_VERSION", c.answers);
        else
            home.env().unset("NEWER_ZOR_VERSION");
        auto exe = install_at(c.dir, c.version_key);
        EXPECT_EQ(handoff_available(), c.hands_off ? std::optional(exe) : std::nullopt) << c.dir << c.version_key;
    }
    home.env().unset("NEWER_ZOR_VERSION");

    // By the version switch's rule: a build that would answer is still not
    // run when anyone else could have changed it (a group may, unless it is
    // its owner's own: as root, the file is handed to `nogroup` for that).
    auto exe = install_at("99.0.0", "");
    fs::remove(exe);
    fs::copy_file(newer_zor, exe);
    std::vector<fs::perms> writes{fs::perms::others_write};
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(exe.c_str(), 0, 65534), 0);
        writes.push_back(fs::perms::group_write);
    }
    for (const auto write : writes) {
        fs::permissions(exe, write, fs::perm_options::add);
        testing::internal::CaptureStderr();
        EXPECT_EQ(handoff_available(), std::nullopt);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("writable by others than its owner"), std::string::npos);
        fs::permissions(exe, write, fs::perm_options::remove);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(handoff_available(), std::nullopt);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("owned by another user (uid 65534)"), std::string::npos);
        ASSERT_EQ(::chown(exe.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(handoff_available(), exe);  // the same file, mended
    // Refused for its folder, then asked again once the folder is mended,
    // though the file itself never changed.
    fs::permissions(exe.parent_path(), fs::perms::others_write, fs::perm_options::add);
    testing::internal::CaptureStderr();
    EXPECT_EQ(handoff_available(), std::nullopt);
    EXPECT_EQ(handoff_available(), std::nullopt);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("folder "), std::string::npos) << said;
    EXPECT_EQ(said.find("folder "), said.rfind("folder ")) << "said once: " << said;
    fs::permissions(exe.parent_path(), fs::perms::others_write, fs::perm_options::remove);
    EXPECT_EQ(handoff_available(), exe);
    fs::remove(exe);
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), exe);  // ourselves
    EXPECT_EQ(handoff_available(), std::nullopt);
}

// Trusted once it ran and answered, never by its shape: another program, an
// image cut short (a build still being copied) or one that never answers is
// skipped with one line, and asked again only once its file changed.
TEST(Handoff, ACandidateThatDoesNotAnswerAsZorIsSkippedWithOneLine) {
    testsupport::TempHome home;
    const fs::path install = home.root() / "cache" / "99.0.0";
    const fs::path exe = installed_executable(install);
    fs::create_directories(install);
    testsupport::write_file(plugin_manifest_path(), R"({"version":2,"plugins":{"zoz@morvat":[{"installPath":")" +
                                                        install.string() + "\"}]}}");
    const fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_process_probe";
    fs::copy_file(probe, exe);  // prints a number for --version
    testing::internal::CaptureStderr();
    EXPECT_EQ(handoff_available(), std::nullopt);
    EXPECT_EQ(handoff_available(), std::nullopt);  // not asked again
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[zor] hand-off: not handing off to " + exe.string() +
                                ": did not answer as zor 99.0.0: it printed \""))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // A build still being copied: cut short, it is not run at all.
    fs::remove(exe);
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor", exe);
    fs::resize_file(exe, fs::file_size(exe) / 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(handoff_available(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zor] hand-off: not handing off to " + exe.string() + ": not a complete executable\n");

    // One that never answers is given up on at the limit.
    fs::remove(exe);
    fs::create_hard_link(fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor", exe);
    home.env().set("NEWER_ZOR_HANG", "1");
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(handoff_available(), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zor] hand-off: not handing off to " + exe.string() + ": did not answer within 3000 ms\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    home.env().unset("NEWER_ZOR_HANG");
}
