#pragma once
// Minimal process facts from the operating system. Callers pass ids that have
// already been checked to fit a positive pid_t.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// One process as the parent walk sees it.
struct ProcessEntry {
    std::uint32_t parent = 0;
    std::string name;
};

// Largest id that is a positive pid_t; 0 and larger values must never reach
// kill(): kill(0, ...) hits our own group and kill(-1, ...) every process of ours.
bool is_signalable_pid(std::uint32_t pid);

std::uint32_t current_pid();

// kill(pid, 0) succeeds or says EPERM (exists, not ours), and the process has
// not ended: a zombie (ended, not yet reaped) passes kill(pid, 0) but is dead.
bool probe_alive(std::uint32_t pid);

// SIGKILL; failures are ignored.
void kill_hard(std::uint32_t pid);

// SIGTERM, so the process may end in its own way; failures are ignored.
void terminate_soft(std::uint32_t pid);

// The process is ours to signal: kill(pid, 0) succeeds and its real uid is our
// real uid (root passes kill(pid, 0) for everyone's). Pid 1 never is: the
// system's (or a container's) init is not ours to end.
bool may_signal(std::uint32_t pid);

// The real uid of a process, when it exists and can be read.
std::optional<std::uint32_t> real_uid(std::uint32_t pid);

// The argument vector a process was started with (argv[0] first), when it
// exists and can be read.
std::optional<std::vector<std::string>> read_cmdline(std::uint32_t pid);

// When the process started, in whole seconds since the epoch, when it exists
// and can be read (its start after boot plus the boot time; the kernel keeps
// both to the clock tick, so expect a second of play).
std::optional<std::int64_t> start_time(std::uint32_t pid);

// Ids of the running processes of the effective user.
std::vector<std::uint32_t> own_processes();

// The environment a process was started with, as (name, value) pairs in its
// order, when it exists and we may read it (a process of ours).
std::optional<std::vector<std::pair<std::string, std::string>>> read_environment(std::uint32_t pid);

// The current directory of a process, when it exists and can be read.
std::optional<std::filesystem::path> read_cwd(std::uint32_t pid);

// The executable file a process runs (the kernel's view: a file replaced or
// removed since reads "<path> (deleted)"), when it exists and can be read.
std::optional<std::filesystem::path> read_executable(std::uint32_t pid);

// The running executable's path; nothing when the system can't tell.
std::optional<std::filesystem::path> current_executable();

// Parent id and executable name of a process, when it exists and can be read.
std::optional<ProcessEntry> read_entry(std::uint32_t pid);

}  // namespace platform::process
