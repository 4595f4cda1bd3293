#pragma once
// A scripted stand-in for the coding-agent CLI (tests/fixtures/fake_claude.cpp),
// put first on PATH as `claude` and `ccs` for the life of a FakeClaude.
//
// Script (<dir>/script.json), all members optional:
//   {"responses": [ {
//       "match":      {"stdin": "substring", "args": ["--resume", "..."], "program": "ccs"},
//       "stdout": "text", "stderr": "text", "exit": 0,
//       "delay_ms":   0,             // sleep before answering (after the call is recorded)
//       "fill":       0,             // this many "x" bytes on stdout after "stdout"
//       "read_stdin": true,          // false: answer without reading standard input
//       "files":      {"path": "content"}, // written before answering; relative to the cwd
//       "child_pid_file": "path",    // starts `sleep 600` in the run's own process
//                                    // group (null streams) and writes its pid there
//                                    // before the delay
//       "setsid_child_pid_file": "path", // the same, in a session of its own
//       "deaf_child_pid_file": "path",   // the same, in the group, ignoring SIGTERM
//                                        // and keeping the run's standard streams
//       "await_file": "path"         // after the delay, waits (at most 60 s) for
//                                    // this file to exist before answering
//     }, ... ],
//    "default": { same members but "match" }}
// Each run takes the first response not yet used whose match holds (every
// listed argument present, the stdin substring found, the program name equal)
// and marks it used; when none holds it answers with "default", else exits 0
// silently. Texts and file names expand {{stdin}}, {{cwd}}, {{env:NAME}} and
// {{arg:FLAG}} (the value after FLAG, e.g. {{arg:--session-id}}).
//
// Every run appends one line to <dir>/calls.jsonl: seq (from 1), program
// (argv[0] base name), argv, cwd, env (object), stdin (null when not read),
// response (index, "default" or null), pid, and CLOCK_MONOTONIC readings in ns
// at its start (started_ns) and just before its delay and answer (recorded_ns).
// Concurrent runs are safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/guards.hpp"

namespace testsupport {

struct FakeResponse {
    // Guards; empty means "any".
    std::string match_stdin{};
    std::vector<std::string> match_args{};
    std::string match_program{};
    // The answer.
    std::string out{};
    std::string err{};
    int exit_code = 0;
    int delay_ms = 0;
    std::uint64_t fill = 0;
    bool read_stdin = true;
    std::map<std::string, std::string> files{};
    // Where the pid of a long-lived child in the run's process group goes; none when empty.
    std::string child_pid_file{};
    // The same for a child that leaves the group (setsid), and for one that
    // ignores SIGTERM and keeps the run's standard streams open.
    std::string setsid_child_pid_file{};
    std::string deaf_child_pid_file{};
    // The run answers once this file exists (at most 60 s on): a test's handshake.
    std::string await_file{};
};

struct FakeCall {
    long seq = 0;
    std::string program;             // "claude" or "ccs"
    std::vector<std::string> args;   // argv without argv[0]
    std::string cwd;
    std::map<std::string, std::string> env;
    std::optional<std::string> input;  // standard input, when it was read
    std::optional<long> response;      // index of the response used; -1 for "default"
    long pid = 0;
    long long started_ns = 0;   // CLOCK_MONOTONIC at the stand-in's start
    long long recorded_ns = 0;  // ... just before its delay and answer

    bool has_arg(const std::string& a) const;
    // The value after `flag` ("--flag value" or "--flag=value").
    std::optional<std::string> arg_after(const std::string& flag) const;
    std::optional<std::string> env_var(const std::string& name) const;
};

// The line `claude -p --output-format json` prints for a finished run.
std::string result_line(const std::string& result, bool is_error = false);

class FakeClaude {
public:
    // Creates <parent>/fake-claude/{bin,state}, links bin/claude and bin/ccs to
    // the stand-in, prepends bin to PATH and sets FAKE_CLAUDE_DIR; both are
    // restored on scope exit. Without a script every run exits 0 silently.
    explicit FakeClaude(const std::filesystem::path& parent);
    FakeClaude(const FakeClaude&) = delete;
    FakeClaude& operator=(const FakeClaude&) = delete;

    // Replaces the script; calls and consumption already recorded stay.
    void script(const std::vector<FakeResponse>& responses,
                const std::optional<FakeResponse>& fallback = std::nullopt) const;
    void script_json(const std::string& raw) const;

    // Every run so far, in sequence order.
    std::vector<FakeCall> calls() const;

    const std::filesystem::path& dir() const { return state_; }   // FAKE_CLAUDE_DIR
    const std::filesystem::path& bin() const { return bin_; }     // holds claude and ccs

private:
    std::filesystem::path bin_;
    std::filesystem::path state_;
    EnvGuard env_;
};

}  // namespace testsupport
