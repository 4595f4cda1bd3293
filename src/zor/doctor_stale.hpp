#pragma once
// The doctor's checks of what a crash leaves behind: perches still marked
// ready whose process is gone, fork claims no fork holds, and registry rows
// that no listener answers. With --fix a stale perch is soft-stopped (its
// record and queued messages stay), a stale claim removed and a stale
// registry row deleted; nothing live is ever touched.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zor/doctor.hpp"

namespace zor::doctor_stale {

// What the doctor makes of one perch.
enum class PerchVerdict {
    Offline,     // no `ready`: dormant, nothing to check
    Live,        // its process runs, or its record says BUSY
    Stale,       // `ready`, but the process it names is gone or another one
    Unreadable,  // `ready`, but the record does not read (and may be someone's)
    NoRecord,    // `ready`, but the record is missing or no JSON, and nothing runs for the perch
    Linked,      // the perch directory is a symbolic link
};

struct PerchFinding {
    PerchVerdict verdict = PerchVerdict::Offline;
    std::optional<std::uint32_t> pid;  // the process a stale perch names
    std::string why;                   // why an unreadable record does not read
};

// Judges the perch of `id` (a valid id). A Psyche's liveness is its wrapper's
// when the wrapper pid file names one; any other perch's is the recorded
// process's, told by its pid and the record's start time. A torn record is
// NoRecord only while no wrapper runs for the perch (its Self's, or its own
// as a Self) and no listener the registry names for it still runs.
PerchFinding judge_perch(const std::string& id);

// "perches" rows: one summary ("N live, M stale"), a warning per stale,
// unreadable, recordless or linked perch, and with `fix` one row per soft
// stop; a recordless perch has its torn record moved aside first, so the
// next setup or start writes one of its own.
std::vector<doctor::DiagRow> check_perches(bool fix);

// "registry" rows: one summary, a warning per row whose pid is dead (or
// reused) or whose address no listener of ours answers, and with `fix` one
// row per deleted row. A registry that can't be read is a warning alone;
// with `fix` one that holds no database is moved aside and made anew.
std::vector<doctor::DiagRow> check_registry(bool fix);

}  // namespace zor::doctor_stale
