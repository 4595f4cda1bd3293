#pragma once
// The mark every process of a watched run carries in its environment, the
// run's watcher too, and the kills by it: what left the run's group (and
// went to init once its watcher was gone) is found by its mark alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::spawn_mark {

// The run's own mark, one per run: "<starter pid>-<n>-<clock>".
inline constexpr std::string_view RUN_TAG_ENV = "ZOR_RUN_TAG";
// Beside it, when the ChildSpec names one, whom the run belongs to (run_owner).
inline constexpr std::string_view RUN_OWNER_ENV = "ZOR_RUN_OWNER";

// The mark of a watched run, as a process carries it.
struct RunMark {
    std::uint32_t pid = 0;      // the process that carries it
    std::string tag;            // ZOR_RUN_TAG's value
    std::string owner;          // ZOR_RUN_OWNER's value; empty when the run named none
    std::uint32_t starter = 0;  // the pid that started the run (the tag's first number)
};

/// Every live process of our user but us (real, effective, saved and file uid all ours) whose
/// environment carries a run's mark in its form.
std::vector<RunMark> marked_processes();

/// SIGKILLs mark.pid through a pidfd, only while it still carries that very mark and is ours: a
/// pid that went to another process is never hit. True when the signal went.
bool end_marked(const RunMark& mark);

/// Ends every marked process `which` picks, each through end_marked, and looks again until the
/// pick finds none left to signal (at most `patience`): one killed hands its children on. The
/// number of processes the signal reached.
std::size_t end_all_marked(const std::function<bool(const RunMark&)>& which, std::chrono::milliseconds patience);

/// end_all_marked of the processes whose mark is the run's own `tag` (ZOR_RUN_TAG's value).
void end_tagged(std::string_view tag, std::chrono::milliseconds patience);

}  // namespace platform::spawn_mark
