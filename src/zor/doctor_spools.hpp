#pragma once
// The doctor's check of every agent's spool: read without a write, a spool
// SQLite finds damaged or one of a newer build is named; with --fix a
// damaged one is healed as its next operation would heal it.

#include <vector>

#include "zor/doctor.hpp"

namespace zor::doctor_spools {

// "spools" rows: one summary ("N checked, M damaged"), a warning per spool
// that is damaged or can't be checked, and with `fix` one row per heal.
std::vector<doctor::DiagRow> check_spools(bool fix);

}  // namespace zor::doctor_spools
