// The settings sync's write: settings.json is replaced whole under one lock
// of its directory, or left as it is; never torn, never mixed, and an edit
// saved before the lock is had is kept.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/json.hpp"
#include "common/core/lock.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"

namespace fs = std::filesystem;
using hooktest::HookHome;
using testsupport::names_in;
using namespace std::chrono_literals;

namespace {

// The user's settings: every key must survive whatever the sync meets.
std::string users_settings(std::size_t pad) {
    return "{\n"
           "  \"permissions\": {\"allow\": [\"Bash\"]},\n"
           "  \"env\": {\"ZOR\": \"OLD\", \"K\": \"v\"},\n"
           "  \"model\": \"x\",\n"
           "  \"pad\": \"" +
           std::string(pad, 'p') + "\"\n}\n";
}
const std::string USERS = users_settings(6000);

// settings.json reads as JSON and holds every key of USERS; its env.ZOR is
// returned ("" when the file is broken).
std::string zor_of_whole_settings(const fs::path& file, std::size_t pad = 6000) {
    auto parsed = common::core::json::parse_strict(testsupport::read_file(file).value_or(""));
    EXPECT_TRUE(parsed && parsed->is_object()) << testsupport::read_file(file).value_or("(unreadable)").substr(0, 200);
    if (!parsed || !parsed->is_object())
        return "";
    const auto& s = *parsed;
    EXPECT_EQ(s["permissions"]["allow"][0], "Bash");
    EXPECT_EQ(s["model"], "x");
    EXPECT_EQ(s["env"]["K"], "v");
    EXPECT_EQ(s["pad"], std::string(pad, 'p'));
    if (!s["env"]["ZOR"].is_string())
        return "";
    const std::string zor = s["env"]["ZOR"];
    if (zor != "OLD") {
        EXPECT_EQ(s["env"]["LIVE"], zor + " live") << "ZOR and LIVE of two writers mixed";
    }
    return zor;
}

// Writes `file` until the disk is full, then gives back `spare` bytes.
void fill(const fs::path& file, off_t spare) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
        size += n;
    ASSERT_EQ(::ftruncate(fd, size - spare), 0);
    ::close(fd);
}

bool synced(const testsupport::RunResult& r) { return r.err.find("[zor] synced settings.json") != std::string::npos; }

}  // namespace

// A write that fails midway leaves the old file whole and nothing beside it.
// Written in place, the new text (longer than the old by the two paths) was
// cut where the disk or the limit ended, after the old text's copy had fit.
TEST(SettingsWrite, AFullDiskOrAFileSizeLimitLeavesTheFileWhole) {
    // Just under two pages, the synced text just over.
    const std::string text = USERS.substr(0, USERS.size() - 4) + std::string(8170 - USERS.size(), 'p') + "\"\n}\n";
    ASSERT_EQ(text.size(), 8170u);
    {
        HookHome home;
        testsupport::write_file(home.settings_file(), text);
        testsupport::write_file(home.env_file(), "export ZOR=\"" + hooktest::exe_text() + "\"\n");
        testsupport::RunResult r;
        {
            // SIGXFSZ ignored: the limit shows as EFBIG, in zor and its children.
            testsupport::FileSizeLimit limit(text.size() + 8);
            r = hooktest::run_hook("plugin-session-start", "");
        }
        EXPECT_NE(r.err.find("[zor] settings.json sync: write failed: File too large\n"), std::string::npos) << r.err;
        EXPECT_FALSE(synced(r)) << r.err;
        EXPECT_EQ(testsupport::read_file(home.settings_file()), text);
        EXPECT_EQ(names_in(home.settings_file().parent_path()), std::vector<std::string>{"settings.json"});
    }
    {
        HookHome home;
        const fs::path config = home.root() / "small-disk";
        fs::create_directories(config);
        if (::mount("tmpfs", config.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{config};
        home.env().set("CLAUDE_CONFIG_DIR", config.string());
        testsupport::write_file(config / "settings.json", text);
        // Two pages left: room for a copy of the old text, not for the new one.
        fill(config / "filler", 8192);
        ASSERT_EQ(fs::space(config).available, 8192u);
        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_NE(r.err.find("[zor] settings.json sync: write failed: No space left on device\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(testsupport::read_file(config / "settings.json"), text);
        EXPECT_EQ(names_in(config), (std::vector<std::string>{"filler", "settings.json"}));

        fs::remove(config / "filler");
        EXPECT_TRUE(synced(hooktest::run_hook("plugin-session-start", "")));
        auto s = common::core::json::parse_strict(testsupport::read_file(config / "settings.json").value_or(""));
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)["env"]["ZOR"], hooktest::exe_text());
    }
}

// SessionStarts at once from two installs, whose paths differ in length:
// written in place, one round in about a hundred left NUL padding or a file
// cut short. Replaced whole under one lock, every round leaves one writer's
// whole text with every key the user had.
TEST(SettingsWrite, TenStartsAtOnceFromTwoInstallsLeaveOneWholeFile) {
    HookHome home;
    const fs::path installs[] = {home.root() / "a" / "zor", home.root() / "a-much-longer-install-path" / "x" / "zor"};
    for (const auto& exe : installs) {
        fs::create_directories(exe.parent_path());
        fs::copy_file(testsupport::zor_binary(), exe);
    }
    // Large enough that a write takes a while.
    constexpr std::size_t PAD = 64 << 10;
    const std::string text = users_settings(PAD);
    for (int round = 0; round < 5; ++round) {
        testsupport::write_file(home.settings_file(), text);
        std::vector<std::thread> starts;
        std::vector<testsupport::RunResult> results(10);
        for (int i = 0; i < 10; ++i)
            starts.emplace_back([&, i] {
                // Each start its own session's environment file.
                testsupport::RunOptions o;
                o.timeout = 60s;
                const fs::path env = home.root() / ("env-" + std::to_string(i));
                results[i] = testsupport::run_process(
                    {"/usr/bin/env", "CLAUDE_ENV_FILE=" + env.string(), installs[i % 2].string(), "plugin-session-start"},
                    o);
            });
        for (auto& t : starts)
            t.join();
        const std::string zor = zor_of_whole_settings(home.settings_file(), PAD);
        EXPECT_TRUE(zor == installs[0].string() || zor == installs[1].string()) << "round " << round << ": " << zor;
        for (const auto& r : results) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
        }
        EXPECT_EQ(names_in(home.settings_file().parent_path()), std::vector<std::string>{"settings.json"});
    }
}

// The user saves an edit while another start holds the lock: the sync reads
// the file only once it has the lock, so the edit stays.
TEST(SettingsWrite, AnEditSavedBeforeTheLockIsHadIsKept) {
    HookHome home;
    testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
    testsupport::RunResult r;
    {
        auto held = common::core::lock::FileLock::directory(home.settings_file().parent_path());
        ASSERT_TRUE(held);
        std::thread start([&] { r = hooktest::run_hook("plugin-session-start", ""); });
        std::this_thread::sleep_for(500ms);
        testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"},"theme":"dark"})");
        held->release();
        start.join();
    }
    EXPECT_TRUE(synced(r)) << r.err;
    auto s = common::core::json::parse_strict(*testsupport::read_file(home.settings_file()));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["theme"], "dark");
    EXPECT_EQ((*s)["env"]["ZOR"], hooktest::exe_text());
}

// A file the rename can't replace as it is stays as it is: one with other
// hard links (they would keep the old text), one whose mode forbids writing
// it (root too), another user's.
TEST(SettingsWrite, AFileTheReplacementWouldChangeIsLeftAlone) {
    const std::string text = R"({"env":{"ZOR":"OLD"}})";
    {
        HookHome home;
        testsupport::write_file(home.settings_file(), text);
        fs::create_hard_link(home.settings_file(), home.root() / "settings-link.json");
        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_NE(r.err.find("[zor] settings.json sync: write failed: " + home.settings_file().string() +
                             " has 2 hard links and a replacement would part them: left alone\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(fs::hard_link_count(home.settings_file()), 2u);
        EXPECT_EQ(testsupport::read_file(home.settings_file()), text);
    }
    {
        HookHome home;
        testsupport::write_file(home.settings_file(), text);
        ASSERT_EQ(::chmod(home.settings_file().c_str(), 0444), 0);
        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_NE(r.err.find("[zor] settings.json sync: write failed: Permission denied\n"), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::read_file(home.settings_file()), text);
        EXPECT_EQ(fs::status(home.settings_file()).permissions(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    if (::geteuid() == 0) {
        HookHome home;
        testsupport::write_file(home.settings_file(), text);
        ASSERT_EQ(::chown(home.settings_file().c_str(), 65534, 65534), 0);
        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_NE(r.err.find("[zor] settings.json sync: write failed: Operation not permitted\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(testsupport::read_file(home.settings_file()), text);
    }
}

// Files beside settings.json are the user's. A sync removes only its own
// temporary file, by the atomic writer's rule (its name as that writer gives
// it, and that writer gone); a copy the earlier build kept ("<token>.bak"),
// the user's own copies of like names and a temporary file whose writer runs
// all stay. A settings.json that does not read as JSON is left byte for byte,
// never replaced by a copy: the line names the newest one beside it.
TEST(SettingsWrite, FilesBesideTheSettingsAreTheUsersAndABrokenFileIsLeftAsItIs) {
    testsupport::SleepingChild running;
    const std::string ours_cut_short = testsupport::gone_writers_temp_name("settings.json");
    const std::vector<std::string> users{
        testsupport::writers_temp_name("settings.json", running.pid()),  // a sync still at work
        "settings.json.20251216-1830.bak",           // cp settings.json settings.json.<date>.bak
        "settings.json.20251216-1830.tmp",
        "settings.json.bak",
        "settings.json.1700000000000000001-99999.bak",  // the earlier build's copies
        "settings.json.1700000000000000002-9.bak",      // the newer, though its name is the shorter
    };
    const std::string torn = USERS.substr(0, 4096);
    struct Case {
        const char* what;
        std::string settings;
        std::string err;  // what the run must say
    };
    const Case cases[] = {
        {"whole file", USERS, "[zor] synced settings.json"},
        {"torn file", torn,
         "[zor] settings.json sync: malformed JSON, skipping (an earlier copy lies beside it: "
         "settings.json.1700000000000000002-9.bak)\n"},
        {"a trailing comma", "{\"env\": {\"ZOR\": \"OLD\"},}\n", "malformed JSON, skipping"},
    };
    for (const auto& c : cases) {
        HookHome home;
        const fs::path dir = home.settings_file().parent_path();
        testsupport::write_file(home.settings_file(), c.settings);
        for (const auto& name : users)
            testsupport::write_file(dir / name, USERS);
        // The newer copy written last: newest by when it was written.
        testsupport::write_file(dir / users[4], "{");
        std::this_thread::sleep_for(20ms);
        testsupport::write_file(dir / users[5], USERS);
        testsupport::write_file(dir / ours_cut_short, "{\"half");

        auto r = hooktest::run_hook("plugin-session-start", "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        std::vector<std::string> want{"settings.json"};
        want.insert(want.end(), users.begin(), users.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(dir), want) << c.what;
        if (c.settings == USERS) {
            EXPECT_EQ(zor_of_whole_settings(home.settings_file()), hooktest::exe_text()) << c.what;
        } else {
            EXPECT_EQ(testsupport::read_file(home.settings_file()), c.settings) << c.what;
        }
        EXPECT_EQ(testsupport::read_file(dir / users[1]), USERS) << c.what;
    }
}

namespace {

// The argv of a session start under strace with every fsync held for
// `delay`: the sync's new file waits, whole and named *.tmp, before its
// rename. Callers skip when strace is not installed.
std::vector<std::string> with_slow_fsync(std::chrono::milliseconds delay) {
    return {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
            "inject=fsync:delay_exit=" + std::to_string(delay.count() * 1000), testsupport::zor_binary(),
            "plugin-session-start"};
}

// Waits (for at most 20 s) until a temporary file of a write of `file` lies beside it.
bool temp_file_appears(const fs::path& file) {
    for (auto waited = 0ms; waited < 20s; waited += 5ms) {
        for (const auto& name : names_in(file.parent_path()))
            if (name.starts_with(file.filename().string() + ".") && name.ends_with(".tmp"))
                return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A save as an editor makes it: in place (truncated and written) or as a
// new file renamed over the old.
void save(const fs::path& file, const std::string& text, bool by_rename) {
    if (!by_rename) {
        testsupport::write_file(file, text);
        return;
    }
    testsupport::write_file(file.string() + "~new", text);
    fs::rename(file.string() + "~new", file);
}

}  // namespace

// The user's editor saves while the sync writes its new text: the sync saw
// it just before its rename and made its change again on the save, so the
// save stays. Its rename used to put back the text it had read.
TEST(SettingsWrite, AnEditSavedDuringTheSyncIsKept) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    for (const bool by_rename : {false, true}) {
        HookHome home;
        testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
        testsupport::RunOptions o;
        o.timeout = 60s;
        testsupport::RunResult r;
        std::thread start([&] { r = testsupport::run_process(with_slow_fsync(300ms), o); });
        ASSERT_TRUE(temp_file_appears(home.settings_file())) << by_rename;
        save(home.settings_file(), R"({"env":{"ZOR":"OLD"},"theme":"dark"})", by_rename);
        start.join();
        EXPECT_TRUE(synced(r)) << by_rename << ": " << r.err;
        auto s = common::core::json::parse_strict(testsupport::read_file(home.settings_file()).value_or(""));
        ASSERT_TRUE(s) << by_rename;
        EXPECT_EQ((*s)["theme"], "dark") << by_rename << ": the save was lost";
        EXPECT_EQ((*s)["env"]["ZOR"], hooktest::exe_text()) << by_rename;
        EXPECT_EQ(names_in(home.settings_file().parent_path()), std::vector<std::string>{"settings.json"});
    }
}

// A file saved again and again while the sync tries: after a few rounds it
// gives up and says so, and the last save is what the file holds.
TEST(SettingsWrite, AFileSavedOverAndOverIsLeftToItsWriterWithALine) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    HookHome home;
    testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
    testsupport::RunOptions o;
    o.timeout = 60s;
    testsupport::RunResult r;
    std::atomic<bool> done{false};
    std::string last;
    std::thread start([&] {
        r = testsupport::run_process(with_slow_fsync(200ms), o);
        done = true;
    });
    for (int n = 0; !done; ++n) {
        last = R"({"env":{"ZOR":"OLD"},"n":)" + std::to_string(n) + "}";
        save(home.settings_file(), last, true);
        std::this_thread::sleep_for(10ms);
    }
    start.join();
    EXPECT_NE(r.err.find("[zor] settings.json sync: the file was saved again each of the 5 times it was synced, "
                         "skipping\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(synced(r)) << r.err;
    EXPECT_EQ(testsupport::read_file(home.settings_file()), last);
}

// Killed at each of its writes, flushes and renames, the sync leaves
// settings.json whole with every key, and the next start finishes the job
// and leaves nothing beside it.
TEST(SettingsWrite, AKillAtEveryStepLeavesAWholeFileTheNextStartFinishes) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    int kills = 0;
    for (const char* call : {"write", "fsync", "renameat", "unlinkat", "flock"}) {
        for (int n = 1; n < 20; ++n) {
            HookHome home;
            testsupport::write_file(home.settings_file(), USERS);
            testsupport::RunOptions o;
            o.timeout = 60s;
            auto r = testsupport::run_process({"/usr/bin/strace", "-o", "/dev/null", "-e", std::string("trace=") + call,
                                               "-e", std::string("inject=") + call + ":signal=KILL:when=" +
                                                         std::to_string(n),
                                               testsupport::zor_binary(), "plugin-session-start"},
                                              o);
            const bool killed = r.err.find("+++ killed by SIGKILL") != std::string::npos || r.exit_code != 0;
            const std::string zor = zor_of_whole_settings(home.settings_file());
            EXPECT_TRUE(zor == "OLD" || zor == hooktest::exe_text()) << call << " #" << n << ": " << zor;
            EXPECT_TRUE(synced(hooktest::run_hook("plugin-session-start", "")) || zor == hooktest::exe_text())
                << call << " #" << n;
            EXPECT_EQ(zor_of_whole_settings(home.settings_file()), hooktest::exe_text()) << call << " #" << n;
            EXPECT_EQ(names_in(home.settings_file().parent_path()), std::vector<std::string>{"settings.json"})
                << call << " #" << n;
            if (!killed)
                break;
            ++kills;
        }
    }
    EXPECT_GT(kills, 5);
}
