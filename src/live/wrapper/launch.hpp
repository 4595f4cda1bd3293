#pragma once
// Starting and stopping a live agent's Psyche from the command line: the
// perches, the detached `_psyche-wrapper`, its pid file and the start
// bookkeeping; and the stop that ends exactly that wrapper.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::wrapper::launch {

struct Started {
    std::string self_id;
    std::string psyche_id;
    std::uint32_t wrapper_pid = 0;
    std::uint32_t gen = 0;
    std::uint64_t period = 0;
    std::string session_name;
};

// Sets up Self's perch (when it has none) and the Psyche's, starts the
// wrapper detached as `_psyche-wrapper <id> <period> <gen> <session_name>`
// with the next generation, writes the pid file, bumps the roster and writes
// the boot row once the wrapper has published its session. Nothing starts
// for a Self whose record names a coding-agent process that is gone. A
// perch record, ready marker or pid file that can't be written fails the
// start: the wrapper is ended and what the start made of the perches is
// taken back. The status record, the roster and the boot row only warn.
// Errors: "INVALID_ID:", "LINKED_PERCH:", "INVALID_PERIOD:", "START_BUSY:",
// "ALREADY_RUNNING:", "SELF_GONE:", "START_FAILED:", "SPAWN_FAILED:".
std::expected<Started, std::string> start_result(std::string_view id, std::optional<std::uint64_t> period);

struct Stopped {
    std::string self_id;
    std::optional<std::uint32_t> wrapper_pid;  // the wrapper that was ended
};

// Ends the wrapper named by the pid file when it is alive, a Psyche wrapper
// of this Self in this home tree that we may signal, started no later than
// the pid file was written (a file dated ahead of now proves nothing), and not
// this process; soft-stops the Psyche's perch either way. Error: "INVALID_ID:".
std::expected<Stopped, std::string> stop_result(std::string_view id);

// Self ids with a wrapper pid file, sorted.
std::vector<std::string> ids_with_wrapper();

// The pid the Self's wrapper pid file holds, whatever runs under it now;
// nothing when there is no such file or it holds no pid.
std::optional<std::uint32_t> recorded_wrapper_pid(std::string_view self_id);

// The pid in the Self's pid file when it names a running Psyche wrapper of
// that Self in this home tree (not a zombie, not someone else's process, not
// this one, not another home's wrapper).
std::optional<std::uint32_t> running_wrapper(std::string_view self_id);

// "<psyche_id>-<gen>-<HH>-<MM>" at the local time of day.
std::string make_session_name(std::string_view psyche_id, std::uint32_t gen);

}  // namespace live::wrapper::launch
