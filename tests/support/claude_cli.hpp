#pragma once
// The real coding-agent CLI for integration tests: the pinned build that
// scripts/claude-cli installs under <build>/claude-cli, run headless against a
// FakeModelApi with every setting that could reach a real model, account or
// network service pointed at the test's own tree.
//
//   TEST(Area, Something) {
//       ZOR_SKIP_WITHOUT_REAL_CLAUDE();
//       TempHome home;
//       FakeModelApi api(home.root(), {{.last_user = "ping", .text = "pong"}});
//       RealClaude claude(home, api);
//       auto r = claude.run({"-p"}, "ping");   // r.out == "pong\n"
//   }

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace testsupport {

// The installed executable, or empty with `why` set to the reason there is none.
std::optional<std::filesystem::path> installed_claude(std::string* why = nullptr);

// Skips the running test with one line naming the reason when the real CLI is
// not installed.
#define ZOR_SKIP_WITHOUT_REAL_CLAUDE()                                                 \
    do {                                                                               \
        std::string zor_claude_why_;                                                   \
        if (!::testsupport::installed_claude(&zor_claude_why_))                        \
            GTEST_SKIP() << "real claude CLI not available: " << zor_claude_why_;      \
    } while (0)

class RealClaude {
public:
    // Links the installed CLI as <root>/real-claude/bin/{claude,ccs}, puts that
    // first on PATH and sets the CLI's environment: ANTHROPIC_BASE_URL of `api`,
    // a dummy ANTHROPIC_API_KEY, auto-update, telemetry and other outside
    // traffic off, one retry of a failed request (CLAUDE_CODE_MAX_RETRIES=1),
    // no proxy, TMPDIR=<root>/tmp (it keeps sockets there); every other CLAUDE* and
    // ANTHROPIC* variable is unset (tests may run inside a CLI session).
    // HOME and CLAUDE_CONFIG_DIR stay those of `home`. Restored on scope exit.
    // Throws when the CLI is not installed (check with ZOR_SKIP_WITHOUT_REAL_CLAUDE).
    RealClaude(TempHome& home, const FakeModelApi& api);
    RealClaude(const RealClaude&) = delete;
    RealClaude& operator=(const RealClaude&) = delete;

    // Runs `claude args...` in the current directory with `input` on standard
    // input, in its own process group, killed whole at the end or on time-out.
    RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

    const std::filesystem::path& config_dir() const { return config_; }
    const std::filesystem::path& bin() const { return bin_; }
    // The transcript of a session: <config>/projects/<encoded cwd>/<session>.jsonl,
    // found by its name; empty when there is none.
    std::optional<std::filesystem::path> transcript(const std::string& session) const;

private:
    std::filesystem::path config_;
    std::filesystem::path bin_;
    EnvGuard env_;
};

// An interactive session of the real CLI, as a person has it: run in a
// terminal of its own tmux server (socket under the test's root), typed into
// with send-keys and read with capture-pane. The CLI's first-run dialogs
// (onboarding, trust of the working directory, the API key) are answered in
// its config beforehand. The server, and the session with it, ends with the
// object.
//
//   InteractiveClaude session(claude, {"--plugin-dir", dir});
//   session.type("ping");
//   session.wait_for([&] { return !api.message_requests().empty(); });
class InteractiveClaude {
public:
    // Starts `claude args...` in the current directory, with the environment
    // RealClaude set; throws when tmux is missing or the session can't start.
    InteractiveClaude(const RealClaude& claude, const std::vector<std::string>& args = {});
    InteractiveClaude(const InteractiveClaude&) = delete;
    InteractiveClaude& operator=(const InteractiveClaude&) = delete;
    ~InteractiveClaude();

    // Waits until the prompt is on the screen, types `text` and presses Enter.
    void type(const std::string& text);
    // What the terminal shows now.
    std::string screen() const;
    // Polls `done` until it holds or `limit` has passed; its last answer.
    template <class Pred>
    bool wait_for(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return done();
            pause();
        }
        return true;
    }

private:
    RunResult tmux(const std::vector<std::string>& args) const;
    static void pause();

    std::filesystem::path socket_;
};

}  // namespace testsupport
