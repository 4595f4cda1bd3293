#pragma once
// Whether the process a record names is still that process. After a crash
// the recorded pid can belong to an unrelated process; every caller that
// signals a recorded pid asks this first, and signals only on Same. A
// process is ours only when its real uid is ours, and never pid 1; a zombie
// is gone; a thread of a process is none; no time later than now proves
// anything. A poll or wrapper of zor is a record's only when it keeps its
// files in this home tree: a copied or restored tree's records name the
// processes of the tree they came from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/time.hpp"

namespace common::core::recorded_process {

// What a record knows of the process it names.
struct Recorded {
    std::uint32_t pid = 0;
    // When the record was written (Unix seconds): its process had started by
    // then, so one that started later only reuses the pid. With
    // written_at_latest the record tells the instant only within the two.
    // A time later than now (beyond the start slack) is forged or broken: the
    // record proves no process (Unverifiable, or Replaced when another of
    // its facts fails).
    std::optional<std::int64_t> written_at{};
    // The process's arguments after argv[0] begin with these.
    std::vector<std::string> args_prefix{};
    // The file name of the executable the process runs (a command line is
    // anyone's to write; the executable is not).
    std::optional<std::string> executable_name{};
    std::optional<std::int64_t> written_at_latest{};
    // The process must be the coding-agent CLI (named as the ancestor walk
    // tests it) or a poll or wrapper of zor (a zor executable running one of
    // OWN_COMMANDS): what a perch record may name as its own.
    bool agent_or_own = false;
};

// The file name of every zor executable, and the commands of zor's own
// long-lived processes that a perch record may name.
inline constexpr std::string_view ZOR_EXECUTABLE = "zor";
inline constexpr std::string_view OWN_COMMANDS[] = {"poll", "_psyche-wrapper"};

// A record that names `pid` and was written within `written`.
Recorded written_within(std::uint32_t pid, const std::optional<time::TimeSpan>& written);

// The process a perch record names as its own, the one a signoff or a cleanup
// ends: written within `written`, and agent_or_own.
Recorded perch_process(std::uint32_t pid, const std::optional<time::TimeSpan>& written);

enum class Verdict {
    Same,          // the recorded process, alive and ours to signal
    Gone,          // no such process, or one that has ended (a zombie)
    Ourselves,     // the caller itself
    NotOurs,       // alive, not started after its record, but another user's
                   // (by its real uid) or pid 1: not ours to signal
    Replaced,      // another process holds the pid now (a thread, say)
    Unverifiable,  // the record gives nothing to tell the process by, its
                   // time lies ahead of now, or its time can't tell whether
                   // the process started after it
    Foreign,       // ours and old enough, but not the kind of process the
                   // record may name (agent_or_own): a shell, say
    OtherHome,     // a poll or wrapper of zor that keeps its files in another
                   // home tree (of_this_home): that home's to end
};

// The file name of an executable path as the kernel shows it: a running file
// that was replaced on disk (an update) still counts under its name.
std::string executable_file_name(const std::filesystem::path& exe);

// Whether the process keeps its files in the home tree at `root`: the root
// its own environment names (the platform's default when it names none; from
// its working directory when relative) is that directory, as real paths. False
// when its environment or the directory can't be read.
bool keeps_home(std::uint32_t pid, const std::filesystem::path& root);

// keeps_home of this process's own home tree.
bool of_this_home(std::uint32_t pid);

// Same only when the process lives, is not the caller, may be signalled by
// us and matches every fact the record gives; a record must give one.
Verdict check(const Recorded& recorded);

// Whether the recorded process no longer runs: Gone or Replaced. A process
// alive but not ours to signal (pid 1, another user's) is not gone; only the
// callers that signal it ask whether it is theirs.
bool is_gone(const Recorded& recorded);

// A few words for a verdict ("started after its record", ...).
std::string_view describe(Verdict verdict);

}  // namespace common::core::recorded_process
