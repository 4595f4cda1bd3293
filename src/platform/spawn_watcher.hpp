#pragma once
// The watcher of a die_with_parent run, the spawner's other half: a forked
// copy of the caller that leads the run's session and group, is the child
// subreaper of the run and ends every descendant of it; and the mark every
// process of a run carries. Only the spawner's files use this.

#include <chrono>
#include <csignal>
#include <string_view>

#include <sys/types.h>

#include "platform/spawn.hpp"

namespace platform::spawn::watcher {

// Tells the watcher to end everything at once (a time limit passed).
inline constexpr int END_NOW = SIGUSR2;
// How long a wait goes on after the watcher was found gone: what still holds
// the pipes then is no process of the group.
inline constexpr auto LEADER_GONE_DRAIN = std::chrono::milliseconds(2000);
// The environment variable that marks each run of a watcher and so everything
// that descends from it ("<name>=<mark>", a mark per run): what left the
// run's group is still found by it once the watcher is gone.
inline constexpr std::string_view RUN_TAG_ENV = "ZOR_RUN_TAG";
// Beside it, when the ChildSpec names one, the run's owner (run_owner).
inline constexpr std::string_view RUN_OWNER_ENV = "ZOR_RUN_OWNER";

/// The forked child's side of a watched start: becomes the watcher and starts the run below it.
/// Only async-signal-safe calls; a failed start reports its errno on `report_fd`.
[[noreturn]] void exec_forked_child(const ChildSpec& spec, const char* path, char** argv, char** envp, int in_fd,
                                    int out_fd, int err_fd, pid_t parent, int report_fd);

/// Kills every process of ours whose environment holds `tag` ("K=V") whole, each through a pidfd
/// opened before its mark is read again; bounded (spawn_mark_posix.cpp).
void end_tagged(std::string_view tag);

}  // namespace platform::spawn::watcher
