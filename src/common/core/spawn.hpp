#pragma once
// The one way zor starts a child process (our own poll and wrapper, git, the
// coding-agent CLI, the echo-commune summariser), over platform::spawn: run to
// its end with its output captured, or detached. Children get an argument
// vector (no shell), their own session, the null device as standard input
// unless fed, and none of our descriptors beyond their own pipes. A captured
// child keeps at most its ChildSpec's output_cap bytes of each stream; a run
// of the CLI has a time limit. Callers name the types from here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace common::core::spawn {

using platform::spawn::CapturedOutput;
using platform::spawn::ChildError;
using platform::spawn::ChildFailure;
using platform::spawn::ChildSpec;
using platform::spawn::EnvList;
using platform::spawn::OUTPUT_CAP_BYTES;
using platform::spawn::STOP_GRACE;

// How long one run of the coding-agent CLI may take, unless the setting says
// otherwise; then its process group is ended and the run counts as failed.
inline constexpr std::chrono::seconds DEFAULT_CLI_RUN_TIMEOUT{15 * 60};
inline constexpr std::string_view CLI_RUN_TIMEOUT_ENV = "ZOR_CLI_RUN_TIMEOUT_S";

// ZOR_CLI_RUN_TIMEOUT_S when it is a whole number of seconds from 1 up to a
// year, else the default.
std::chrono::seconds cli_run_timeout();

// Runs a spec to its end within its time limit and output cap, draining both
// pipes at once: once the child has started the result is the success form,
// whatever its exit code. Every captured child of ours starts here.
using platform::spawn::spawn_capture_no_inherit;
// The same with the plain inputs: `program`, `args`, and `env` as the child's
// whole environment, or ours when it is empty; the failure as its text. The
// wait is bounded all the same: at most cli_run_timeout(), then the child's
// process group is ended and timed_out set.
std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env);

// Starts a spec in a new session (setsid) with null standard streams and
// returns its pid without waiting; it is never our zombie. Capture and input
// are ignored. Every detached child of ours starts here.
using platform::spawn::spawn_detached_unix;
// spawn_detached_unix with the plain inputs: `env` as the child's whole
// environment, or ours when it is empty (a caller that adds one variable
// passes ours plus that one); the failure as its text.
std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args,
                                                                   const EnvList& env);

// Our whole environment as pairs, in its order, for callers that pass it on
// with one change.
using platform::spawn::current_environment;

// Error texts, one per step that can fail before the child runs.
inline constexpr std::string_view ERR_STDOUT_PIPE = "pipe (stdout) failed";
inline constexpr std::string_view ERR_STDERR_PIPE = "pipe (stderr) failed";
inline constexpr std::string_view ERR_ATTRIBUTES = "posix_spawnattr setup failed";
inline constexpr std::string_view ERR_FILE_ACTIONS = "posix_spawn_file_actions setup failed";
inline constexpr std::string_view ERR_START = "posix_spawn failed";
inline constexpr std::string_view ERR_FORK = "fork failed";
inline constexpr std::string_view ERR_WAIT = "waitpid/read failed";

// Human text for a failure, in the wording above.
std::string describe(const ChildError& e);

// `env` with `name` set to `value` (replaced in place when present, else appended).
EnvList with_env(EnvList env, std::string_view name, std::string_view value);

// The arguments of one of our own children: `head` (the command and its
// leading options), the positional `values`, then the `tail` options. An
// identifier may begin with '-', and a child would read "-h" or "--fix" as
// an option; so when any value does, the tail moves up and a "--" ends the
// options before the values. Otherwise the list is head, values, tail.
std::vector<std::string> with_values(std::vector<std::string> head, const std::vector<std::string>& values,
                                     const std::vector<std::string>& tail = {});

}  // namespace common::core::spawn
