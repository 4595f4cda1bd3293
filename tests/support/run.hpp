#pragma once
// Runs a program (by default the built zor binary) as a child process for
// tests, feeding standard input and capturing both output streams. Kept apart
// from the production spawner so binary tests don't depend on the code they test.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
    int exit_code = -1;        // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_text{};
    std::chrono::milliseconds timeout{60000};
    // The child leads a new process group, killed whole when the run ends or
    // times out, so no grandchild outlives the run.
    bool own_process_group = false;
    // Run as this user (uid, gid; no supplementary groups): for a test run as
    // root that needs the limits an ordinary user meets.
    std::optional<std::pair<unsigned, unsigned>> as_user{};
    // Standard input read from this file instead of stdin_text: all of it
    // there at once, however slowly a loaded machine would run a writer.
    std::optional<std::filesystem::path> stdin_file{};
};

// For a test run as root that needs an ordinary user's limits: hands `tree`
// whole (itself and all below it) to 'nobody' and returns that user for
// RunOptions::as_user; nothing when there is no such user or the tree could
// not be given.
std::optional<std::pair<unsigned, unsigned>> hand_to_nobody(const std::filesystem::path& tree);

// Options that feed `text` on standard input and wait up to `timeout`.
RunOptions fed(std::string text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// argv[0] is the program path; the child inherits the current environment
// (set it up with EnvGuard / TempHome first) and the current directory.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the zor binary built alongside the tests with the given arguments.
RunResult run_zor(const std::vector<std::string>& args, const RunOptions& opts = {});

// Starts the zor binary with standard output on `out_fd` (standard input and
// error on /dev/null) and returns its pid without waiting: for tests that
// kill it or point its output somewhere odd.
int spawn_zor(const std::vector<std::string>& args, int out_fd);

// Path of the zor binary under test.
std::string zor_binary();

}  // namespace testsupport
