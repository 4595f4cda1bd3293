// The hooks on a home tree they can't have: the session start still wires
// the session (environment file, version, settings), every hook exits 0 with
// one warning line, and nothing is written through the tree.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/guards.hpp"
#include "support/hooks_support.hpp"

namespace fs = std::filesystem;
using hooktest::HookHome;

namespace {

// A fixed session id placed in every hook input; the session-start test expects it back,
// unchanged, as ZOR_SESSION_ID in the environment file.
const std::string SESSION = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string START = R"({"session_id":")" + SESSION + R"(","hook_event_name":"SessionStart","source":"startup"})";

// One way of spoiling the home tree: arrange builds it on a fresh HookHome and returns the text
// each hook must print after its own prefix.
struct Unusable {
    const char* what;
    std::function<std::string(HookHome&)> arrange;  // returns the refusal
    // When set, both tests run the hook through run_hook_unprivileged and skip if that yields no
    // result.
    bool unprivileged = false;                      // shown only to a user without root's rights
};

const Unusable UNUSABLE[] = {
    {"kivery a link",
     [](HookHome& h) {
         fs::create_directories(h.root() / "elsewhere");
         // The home's kivery path is a symbolic link to a real directory, so anything written
         // through it would land in elsewhere, which untouched then finds non-empty.
         fs::create_directory_symlink(h.root() / "elsewhere", h.home() / "kivery");
         return "Failed to create kivery directory: " + (h.home() / "kivery").string() + " is a symbolic link";
     }},
    {"VER_EZUD below a file",
     [](HookHome& h) {
         testsupport::write_file(h.root() / "file", "");
         // A path that passes through a regular file, so creating the directory fails with the
         // system's not-a-directory message.
         h.env().set("VER_EZUD", (h.root() / "file" / "home").string());
         return std::string("Failed to create VER_EZUD directory: Not a directory");
     }},
    // Counted as a home before: every write then failed without a word.
    {"VER_EZUD a regular file",
     [](HookHome& h) {
         testsupport::write_file(h.root() / "file", "");
         h.env().set("VER_EZUD", (h.root() / "file").string());
         return std::string("Failed to create VER_EZUD directory: Not a directory");
     }},
    {"VER_EZUD a FIFO",
     [](HookHome& h) {
         // EXPECT rather than ASSERT: ASSERT_* expands to a bare return, which cannot compile
         // inside a lambda that returns a string.
         EXPECT_EQ(::mkfifo((h.root() / "fifo").c_str(), 0600), 0);
         h.env().set("VER_EZUD", (h.root() / "fifo").string());
         return std::string("Failed to create VER_EZUD directory: Not a directory");
     }},
    {"read-only HOME, no VER_EZUD",
     [](HookHome& h) {
         // Mode 0555 leaves the directory readable but not writable for its non-root owner;
         // VER_EZUD is unset so the home falls back to a path under HOME.
         fs::create_directories(h.root() / "ro");
         ::chmod((h.root() / "ro").c_str(), 0555);
         h.env().unset("VER_EZUD").set("HOME", (h.root() / "ro").string());
         return std::string("Failed to create zoz home directory: Permission denied");
     },
     true},
};

// Nothing was written where the tree would have led: the link's target, the
// read-only home.
bool untouched(const HookHome& h) {
    // Only elsewhere and ro are checked; a case that never creates them counts as untouched, since
    // a missing directory passes.
    for (const char* dir : {"elsewhere", "ro"})
        if (fs::exists(h.root() / dir) && !fs::is_empty(h.root() / dir))
            return false;
    return true;
}

}  // namespace

// Each case gets a fresh HookHome, so no arrangement leaks into the next case; the settings file
// starts with ZOR=OLD so the sync line proves it was rewritten.
TEST(UnusableHome, SessionStartStillWiresTheSessionAndExitsZero) {
    for (const auto& u : UNUSABLE) {
        HookHome home;
        const std::string refusal = u.arrange(home);
        testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
        auto r = u.unprivileged ? hooktest::run_hook_unprivileged("plugin-session-start", START, home.root())
                                : hooktest::run_hook("plugin-session-start", START);
        // GTEST_SKIP returns from the test body, so every case after this one is skipped too.
        if (!r)
            GTEST_SKIP() << "no unprivileged user to run as";
        EXPECT_EQ(r->exit_code, 0) << u.what << ": " << r->err;
        EXPECT_EQ(r->out, "") << u.what;
        const std::string exe = hooktest::exe_text();
        // The environment file must hold exactly three exports: ZOR as the executable, LIVE as the
        // executable plus " live", and the session id.
        EXPECT_EQ(home.env_text(), "export ZOR=\"" + exe + "\"\nexport LIVE=\"" + exe +
                                       " live\"\nexport ZOR_SESSION_ID=\"" + SESSION + "\"\n")
            << u.what;
        // Searched anywhere in stderr because the session start prints other lines too, but the
        // refusal must fill a whole line after the "[zor] " prefix.
        EXPECT_NE(r->err.find("[zor] " + refusal + "\n"), std::string::npos) << u.what << ": " << r->err;
        EXPECT_NE(r->err.find("[zor] synced settings.json env: ZOR=" + exe), std::string::npos) << u.what << r->err;
        EXPECT_TRUE(untouched(home)) << u.what;
    }
}

// The same Stop input goes to all four hooks.
TEST(UnusableHome, EveryOtherHookWarnsAndLetsTheTurnGoOn) {
    const std::string input = R"({"session_id":")" + SESSION + R"(","hook_event_name":"Stop","prompt":"hi"})";
    for (const auto& u : UNUSABLE) {
        for (const char* hook : {"hook-check", "hook-prompt", "hook-idle", "session-resume"}) {
            HookHome home;
            const std::string refusal = u.arrange(home);
            auto r = u.unprivileged ? hooktest::run_hook_unprivileged(hook, input, home.root())
                                    : hooktest::run_hook(hook, input);
            if (!r)
                GTEST_SKIP() << "no unprivileged user to run as";
            EXPECT_EQ(r->exit_code, 0) << u.what << ", " << hook;
            EXPECT_EQ(r->out, "") << u.what << ", " << hook;
            // Exact equality: apart from session start, a hook prints nothing on stderr but this
            // one warning line, with its own prefix.
            EXPECT_EQ(r->err, "WARNING: zor hook: " + refusal + "\n") << u.what << ", " << hook;
            EXPECT_TRUE(untouched(home)) << u.what << ", " << hook;
        }
    }
}
