// A build of zor is trusted once it ran and answered as zor: the line it must
// print is the one `zor --version` prints, and a command it has answers `--help`.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/core/newer_build.hpp"
#include "support/accounts.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;

using namespace common::core;

TEST(NewerBuild, TheBuiltZorAnswersForItsOwnVersionAndCommandsOnly) {
    const auto ours = *version::parse_version(version::BUILD_VERSION);
    const std::string zor = testsupport::zor_binary();
    EXPECT_EQ(testsupport::run_process({zor, "--version"}).out, newer_build::version_line(ours));

    const int fd = ::open(zor.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(newer_build::answers_as(zor, fd, ours));
    auto other = newer_build::answers_as(zor, fd, version::Version{9, 9, 9});
    ::close(fd);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "did not answer as zor 9.9.9: it printed \"" + std::string("zor ") +
                                 std::string(version::BUILD_VERSION) + "\\x0a\" and exited 0");

    EXPECT_TRUE(newer_build::has_command(zor, {"hook-check"}));
    auto missing = newer_build::has_command(zor, {"hook-gone"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "has no command \"hook-gone\": `--help` exited 2");
}

// One rule for every road to a newer build: a file anyone else could have
// put there or changed is never run, however well it would answer; and what
// a candidate prints reaches the refusal line escaped, never raw.
TEST(NewerBuild, OnlyAFileNoOneElseCouldChangeIsRunAndItsAnswerIsShownEscaped) {
    testsupport::TempDir dir;
    const fs::path newer = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor";
    const version::Version v{1, 10, 24};
    const fs::path exe = dir.path() / "1.10.24" / "zor";
    fs::create_directories(exe.parent_path());
    ASSERT_EQ(::chmod(exe.parent_path().c_str(), 0755), 0);
    const auto ask = [&] {
        const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto answer = newer_build::answers_as(exe, fd, v);
        ::close(fd);
        return answer;
    };
    struct Case {
        const char* what;
        unsigned mode;
        std::optional<uid_t> owner;
        const char* refusal;  // nullptr: it answers
    };
    std::vector<Case> cases{
        {"ours", 0755, std::nullopt, nullptr},
        {"writable by anyone", 0757, std::nullopt, "writable by others than its owner (mode 0757)"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"root's", 0755, 0, nullptr});
        cases.push_back({"another user's", 0755, 65534, "owned by another user (uid 65534)"});
    }
    for (const auto& c : cases) {
        fs::remove(exe);
        fs::copy_file(newer, exe);
        ASSERT_EQ(::chmod(exe.c_str(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(::chown(exe.c_str(), *c.owner, *c.owner), 0);
        }
        auto answer = ask();
        if (!c.refusal) {
            EXPECT_TRUE(answer) << c.what << ": " << answer.error();
        } else {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), c.refusal) << c.what;
        }
    }

    // A terminal's escapes, a title and a carriage return in what it prints.
    fs::remove(exe);
    fs::copy_file(newer, exe);
    testsupport::EnvGuard env;
    env.set("NEWER_ZOR_VERSION", "1.10.24\x1b]0;pwned\x07\r\x1b[2K");
    auto answer = ask();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "did not answer as zor 1.10.24: it printed \"zor 1.10.24\\x1b]0;pwned\\x07\\x0d\\x1b[2K\\x0a\" and "
              "exited 0");
}

// Under umask 002 a user's files are writable by their group, which (where
// each user has a group of their own) is theirs alone: such a file or folder
// is trusted; one a group with anyone else in it, or anyone, may write is
// not, and neither is a file in a folder someone else may write, where it
// could be swapped between the check and the run.
TEST(NewerBuild, AGroupMayWriteItOnlyWhenTheGroupIsItsOwnersAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as the fixture's users";
    testsupport::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // dave and erin share a primary group; bob's group lists carol too.
    const std::string passwd =
        "root:x:0:0::/root:/bin/sh\n"
        "alice:x:4201:4201::/:/bin/sh\n"
        "bob:x:4202:4202::/:/bin/sh\n"
        "carol:x:4203:4203::/:/bin/sh\n"
        "dave:x:4204:4204::/:/bin/sh\n"
        "erin:x:4205:4204::/:/bin/sh\n"
        "frank:x:4206:4206::/:/bin/sh\n";
    const std::string group =
        "root:x:0:\n"
        "alice:x:4201:\n"
        "bob:x:4202:bob,carol\n"
        "carol:x:4203:carol\n"
        "dave:x:4204:\n"
        "team:x:4300:alice,bob\n"
        "frank:x:4206:\n"
        "franks-alias:x:4206:carol\n";
    const fs::path newer = fs::read_symlink("/proc/self/exe").parent_path() / "fixture_newer_zor";
    constexpr uid_t root = 0, alice = 4201, bob = 4202, carol = 4203, dave = 4204, frank = 4206;
    constexpr gid_t team = 4300;
    struct Owned {
        uid_t uid;
        gid_t gid;
        unsigned mode;
    };
    struct Case {
        const char* what;
        Owned file, folder;
        uid_t asker;
        std::string refusal;  // empty: it answers; "folder": of the file's folder, which it names
        std::optional<uid_t> link = {};  // asked through a link of this user's, in root's folder
    };
    const Case cases[] = {
        {"alice's, her own group may write it and its folder", {alice, alice, 0775}, {alice, alice, 0775}, alice, ""},
        {"carol's, her group lists her alone", {carol, carol, 0775}, {carol, carol, 0755}, carol, ""},
        {"root's, asked by alice", {root, root, 0775}, {root, root, 0755}, alice, ""},
        {"alice's, in a sticky folder anyone may write", {alice, alice, 0755}, {root, root, 01777}, alice, ""},
        {"alice's, a group she shares may write it", {alice, team, 0775}, {alice, alice, 0755}, alice,
         "writable by others than its owner (mode 0775)"},
        {"bob's, his group lists carol", {bob, bob, 0775}, {bob, bob, 0755}, bob,
         "writable by others than its owner (mode 0775)"},
        {"dave's, his group is erin's primary group too", {dave, dave, 0775}, {dave, dave, 0755}, dave,
         "writable by others than its owner (mode 0775)"},
        {"frank's, a second name of his group lists carol", {frank, frank, 0775}, {frank, frank, 0755}, frank,
         "writable by others than its owner (mode 0775)"},
        {"alice's, anyone may write it", {alice, alice, 0757}, {alice, alice, 0755}, alice,
         "writable by others than its owner (mode 0757)"},
        {"alice's, in a folder anyone may write", {alice, alice, 0755}, {alice, alice, 0777}, alice,
         "folder: writable by others than its owner (mode 0777)"},
        {"alice's, in a folder a group she shares may write", {alice, alice, 0755}, {alice, team, 0775}, alice,
         "folder: writable by others than its owner (mode 0775)"},
        {"alice's, in bob's folder", {alice, alice, 0755}, {bob, bob, 0755}, alice,
         "folder: owned by another user (uid 4202)"},
        {"alice's, through her link", {alice, alice, 0755}, {alice, alice, 0755}, alice, "", alice},
        {"alice's, through her link, in a folder anyone may write", {alice, alice, 0755}, {alice, alice, 0777}, alice,
         "folder: writable by others than its owner (mode 0777)", alice},
        {"alice's, through bob's link", {alice, alice, 0755}, {alice, alice, 0755}, alice,
         "owned by another user (uid 4202)", bob},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / std::to_string(n++) / "1.10.24";
        const fs::path exe = folder / "zor";
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0755), 0);
        fs::copy_file(newer, exe);
        ASSERT_EQ(::chown(exe.c_str(), c.file.uid, c.file.gid), 0);
        ASSERT_EQ(::chmod(exe.c_str(), c.file.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder.uid, c.folder.gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder.mode), 0);
        fs::path asked = exe;
        if (c.link) {
            asked = folder.parent_path() / "link" / "zor";
            fs::create_directories(asked.parent_path());
            fs::create_symlink(exe, asked);
            ASSERT_EQ(::lchown(asked.c_str(), *c.link, *c.link), 0);
        }
        // Each asker's primary group has its uid for number.
        auto said = testsupport::in_accounts(passwd, group, [&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(c.asker) != 0 || ::setuid(c.asker) != 0)
                return std::string("could not become uid ") + std::to_string(c.asker);
            const int fd = ::open(asked.c_str(), O_RDONLY | O_CLOEXEC);
            auto answer = newer_build::answers_as(asked, fd, version::Version{1, 10, 24});
            return answer ? std::string() : answer.error();
        });
        if (!said)
            GTEST_SKIP() << "no mount namespace of its own here";
        std::string want = c.refusal;
        if (want.starts_with("folder"))
            want.insert(6, " " + folder.string());
        EXPECT_EQ(*said, want) << c.what;
    }
}
