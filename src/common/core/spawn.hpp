#pragma once
// Running helper programs (our own poll, the coding-agent CLI, the echo-commune
// summariser) with their output captured, or detached. Children get an argument
// vector (no shell), their own session, the null device as standard input and
// none of our descriptors beyond their own output pipes. A captured child keeps
// at most OUTPUT_CAP_BYTES of each stream, and a run of the CLI has a time limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace common::core::spawn {

using EnvList = platform::spawn::EnvList;
using platform::spawn::OUTPUT_CAP_BYTES;

// How long one run of the coding-agent CLI may take, unless the setting says
// otherwise; then its process group is ended and the run counts as failed.
inline constexpr std::chrono::seconds DEFAULT_CLI_RUN_TIMEOUT{15 * 60};
inline constexpr std::string_view CLI_RUN_TIMEOUT_ENV = "ZOR_CLI_RUN_TIMEOUT_S";

// ZOR_CLI_RUN_TIMEOUT_S when it is a whole number of seconds from 1 up to a
// year, else the default.
std::chrono::seconds cli_run_timeout();

struct CapturedOutput {
    std::int32_t exit_code = -1;  // -1 when the child was ended by a signal or timed out
    std::string stdout;           // the first OUTPUT_CAP_BYTES written to standard output, in order
    std::string stderr;
    std::uint64_t stdout_dropped = 0;  // bytes past the cap, counted and thrown away
    std::uint64_t stderr_dropped = 0;
    bool timed_out = false;            // killed at the spec's time limit; the output is then empty
};

// Runs `spec` to its end within its time limit and output cap (see
// platform::spawn::run_child). Once the child has started the result is the
// success form, whatever its exit code.
std::expected<CapturedOutput, std::string> capture(const platform::spawn::ChildSpec& spec);

// Error texts, one per step that can fail before the child runs.
inline constexpr std::string_view ERR_STDOUT_PIPE = "pipe (stdout) failed";
inline constexpr std::string_view ERR_STDERR_PIPE = "pipe (stderr) failed";
inline constexpr std::string_view ERR_ATTRIBUTES = "posix_spawnattr setup failed";
inline constexpr std::string_view ERR_FILE_ACTIONS = "posix_spawn_file_actions setup failed";
inline constexpr std::string_view ERR_START = "posix_spawn failed";
inline constexpr std::string_view ERR_FORK = "fork failed";
inline constexpr std::string_view ERR_WAIT = "waitpid/read failed";

// Runs `program` with `args` and waits without a time limit, draining both
// output streams at once. A non-empty `env` is the child's whole environment;
// an empty one lets it inherit ours. Once the child has started the result is
// always the success form, whatever its exit code.
std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env);

// Starts `program` detached (own session, null standard streams, not our
// zombie) and returns its process id without waiting. `env` as above.
std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args,
                                                                   const EnvList& env);

// Our whole environment as pairs, for callers that pass it on with one change.
EnvList current_environment();

// `env` with `name` set to `value` (replaced in place when present, else appended).
EnvList with_env(EnvList env, std::string_view name, std::string_view value);

// Human text for a platform failure, in the wording above.
std::string describe(const platform::spawn::ChildError& e);

}  // namespace common::core::spawn
