// `make run`'s demo (scripts/demo) against the built zor: it ends by itself
// and shows each step's result; a step that goes wrong (a message lost, a
// poll that never ends) fails the demo with one line naming the step.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/guards.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempHome;

namespace {

fs::path demo_script() { return fs::path(ZOR_TEST_SOURCE_DIR) / ".." / "scripts" / "demo"; }

// The demo's throwaway home tree, from its first line.
fs::path demo_home(const std::string& out) {
    const std::string key = "VER_EZUD=";
    const auto at = out.find(key);
    if (at == std::string::npos)
        return {};
    return fs::path(out.substr(at + key.size(), out.find('\n', at) - at - key.size()));
}

struct DemoRun {
    testsupport::RunResult result;
    fs::path tmp;
};

// Runs the demo with `zor` as its zor, its throwaway directories under this
// test's tree, each of its waits bounded by `wait_secs`. Whatever it left of
// dave's wrapper is ended (by its own home tree) when the run is over.
DemoRun run_demo(const TempHome& h, const std::string& zor, int wait_secs) {
    const fs::path tmp = h.root() / "tmp";
    fs::create_directories(tmp);
    testsupport::EnvGuard env;
    env.set("TMPDIR", tmp.string());
    env.set("DEMO_WAIT_SECS", std::to_string(wait_secs));
    // Only for a demo that hangs: any one wait that runs out fails it long before.
    auto r = testsupport::run_process({"/bin/bash", demo_script().string(), zor},
                                      {.timeout = 270s, .own_process_group = true});
    if (const fs::path home = demo_home(r.out); !home.empty())
        wrapper_test::StopOnExit stop{"dave", home};
    return {std::move(r), tmp};
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST(Demo, EndsByItselfAndShowsEachStep) {
    TempHome h;
    // Three times the demo's own default, which a machine under a load of 50
    // has run past.
    auto [r, tmp] = run_demo(h, testsupport::zor_binary(), 90);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const std::string line : {
             "<EVENT type=\"msg\" from=\"bob\">hello from bob</EVENT>\n",
             "QUEUED: carol (not listening; spooled)\n",
             "<EVENT type=\"msg\" from=\"bob\">are you there?<br>second line</EVENT>\n",
             "STARTED:dave psyche=dave-psyche ",
             "<EVENT type=\"msg\" from=\"dave-psyche\">Dave's Psyche here: I read ",
             "STOPPED:dave wrapper pid=",
             "[MARKER] REPLY to erin: ",
             "== demo done: every step showed what it should\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line << "\n---\n" << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "not sent")) << r.out << r.err;
    // Its throwaway tree is gone.
    EXPECT_TRUE(testsupport::names_in(tmp).empty());
}

// A zor that goes wrong at one command: the demo stops at that step with one
// line saying which, and goes no further.
TEST(Demo, AFailedStepFailsTheDemoWithOneLineNamingIt) {
    struct Case {
        std::string command;  // "$1 $2" of the broken call
        std::string instead;  // what the broken call does
        int wait_secs;        // long enough for every step that works, on a loaded machine too
        std::string line;
    };
    const std::vector<Case> cases{
        {"poll carol", "exit 0", 30, "demo: step 2 failed: carol's poll did not print the queued message\n"},
        {"live start", "exit 1", 30, "demo: step 3 failed: zor live start dave --period 600 exited 1\n"},
        {"send dave-psyche", "cat >/dev/null; exit 0", 10,
         "demo: step 3 failed: no REPLY from dave's Psyche reached erin within 10s\n"},
        // A poll that never ends (the demo used to hang here for ever).
        {"poll erin", "exec sleep 600", 10, "demo: step 3 failed: zor poll erin --once did not end within 10s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TempHome h;
        const fs::path broken = h.root() / "broken-zor";
        testsupport::write_file(broken, "#!/bin/sh\ncase \"$1 $2\" in \"" + c.command + "\") " + c.instead +
                                            " ;; esac\nexec '" + testsupport::zor_binary() + "' \"$@\"\n");
        fs::permissions(broken, fs::perms::owner_all);
        auto [r, tmp] = run_demo(h, broken.string(), c.wait_secs);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
        EXPECT_EQ(wrapper_test::occurrences(r.err, "demo: "), 1u) << r.err;
        EXPECT_FALSE(has(r.out, "== demo done")) << r.out;
        EXPECT_TRUE(testsupport::names_in(tmp).empty());
    }
}
