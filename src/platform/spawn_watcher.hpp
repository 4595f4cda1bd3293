#pragma once
// The watcher of a die_with_parent run, the spawner's other half: a forked
// copy of the caller that leads the run's session and group, is the child
// subreaper of the run and ends every descendant of it. Only the spawner
// uses this.

#include <chrono>
#include <csignal>

#include <sys/types.h>

#include "platform/spawn.hpp"

namespace platform::spawn_watcher {

// Tells the watcher to end everything at once (a time limit passed).
inline constexpr int END_NOW = SIGUSR2;
// How long a wait goes on after the watcher was found gone: what still holds
// the pipes then is no process of the group.
inline constexpr auto LEADER_GONE_DRAIN = std::chrono::milliseconds(2000);

/// The forked child's side of a watched start: becomes the watcher and starts the run below it.
/// Only async-signal-safe calls; a failed start reports its errno on `report_fd`.
[[noreturn]] void exec_forked_child(const spawn::ChildSpec& spec, const char* path, char** argv, char** envp,
                                    int in_fd, int out_fd, int err_fd, pid_t parent, int report_fd);

}  // namespace platform::spawn_watcher
