#pragma once
// Starting child processes on POSIX: argument vector (never a shell), a new
// session per child, only the pipes we ask for inherited, everything else closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::spawn {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Of each captured stream this much is kept by default; the rest is counted
// and dropped, so a child that writes without end cannot fill our memory.
inline constexpr std::size_t OUTPUT_CAP_BYTES = 16u * 1024u * 1024u;

// A die_with_parent child whose group was sent SIGTERM has this long to end by
// itself; then everything it started is killed.
inline constexpr std::chrono::milliseconds STOP_GRACE{3000};

struct ChildSpec {
    std::string program;              // a path, or a bare name looked up on PATH
    std::vector<std::string> args;    // arguments after argv[0]
    std::optional<EnvList> env;       // when set, the child's whole environment
    bool capture_stdout = true;       // otherwise stdout_fd, or the null device
    // Standard output when not captured: a descriptor of ours the child writes
    // to, so what it printed survives us (the caller keeps and closes it).
    int stdout_fd = -1;
    bool capture_stderr = true;
    std::optional<std::string> input; // bytes fed through a stdin pipe; null device when absent
    std::optional<std::string> cwd;   // the child's working directory; ours when absent
    // Holds the child's pid (its process group) while spawn_capture_no_inherit waits for it,
    // 0 otherwise: for a signal handler that must pass a stop on to the child.
    std::atomic<int>* running_pid = nullptr;
    // Set by that handler before it reads running_pid: a stop that came while
    // the child was being started is passed on (SIGTERM to its group) once
    // running_pid holds it, so no stop falls between the two.
    const std::atomic<bool>* stop_requested = nullptr;
    // Bounds of spawn_capture_no_inherit. Past the time limit the child's whole process group
    // is killed; of each captured stream the first output_cap bytes are kept.
    std::optional<std::chrono::milliseconds> time_limit;
    std::size_t output_cap = OUTPUT_CAP_BYTES;
    // spawn_capture_no_inherit only: nothing the child started outlives it. A small
    // process leads the child's session and group and waits for the child (its
    // exit is passed on as its own); as the child subreaper of the child it
    // gets every orphaned descendant, even one that left the group, and kills
    // them all before it leaves: when the child ends, the moment the thread
    // that started it ends (Linux's parent-death signal: a caller killed
    // outright cannot clean up), and stop_grace after a SIGTERM to the group.
    // Should that process be killed itself, the wait ends soon after: what is
    // left of the group is killed and the child counts as ended by a signal.
    // So the run's end is the child's exit, never the closing of its pipes by
    // a straggler. A stop it does not answer within stop_grace and a second
    // (it was stopped, say) the wait carries out itself.
    bool die_with_parent = false;
    std::chrono::milliseconds stop_grace = STOP_GRACE;
    // die_with_parent only: whom the run belongs to. Every process of a run,
    // its watcher too, carries the run's mark in its environment
    // (ZOR_RUN_TAG=<starter pid>-<n>-<clock>, one per run) and this beside
    // it (ZOR_RUN_OWNER=<owner>): what a run leaves when its starter and its
    // watcher are both killed is found by it.
    std::string run_owner;
};

struct CapturedOutput {
    std::int32_t exit_code = -1;  // -1 when the child was ended by a signal
    bool timed_out = false;       // the limit passed; exit_code and output are then meaningless
    std::string stdout;           // at most the ChildSpec's output_cap bytes each, in order
    std::string stderr;
    int input_error = 0;          // errno when the input could not be fed whole (the child stopped reading)
    std::uint64_t stdout_dropped = 0;  // bytes read past the cap and thrown away
    std::uint64_t stderr_dropped = 0;
};

enum class ChildFailure {
    StdoutPipe,
    StderrPipe,
    StdinPipe,
    Attributes,   // spawn attributes could not be prepared
    FileActions,  // descriptor plan could not be prepared
    Start,        // the program could not be started
    Fork,
    Io,           // waiting for the child or reading its pipes failed
};

struct ChildError {
    ChildFailure what;
    int err = 0;  // errno
};

// Runs the child to its end, draining both pipes at once (past the cap they
// are still drained, so the child never blocks on a full pipe). With a time
// limit, the child's whole process group is killed when it passes (before the
// child is reaped, so the group id can't have been reused) and timed_out is
// set; the call then returns shortly after the limit even when grandchildren
// still hold the pipes.
std::expected<CapturedOutput, ChildError> spawn_capture_no_inherit(const ChildSpec& spec);

// Starts the child in its own session (setsid) with null standard streams and
// does not wait for it. The child is a grandchild of ours (its parent exits at
// once), so it is never left as our zombie. Capture and input settings are ignored.
std::expected<std::uint32_t, ChildError> spawn_detached_unix(const ChildSpec& spec);

// The calling process's environment, in its order.
EnvList current_environment();


}  // namespace platform::spawn
