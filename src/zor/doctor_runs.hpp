#pragma once
// The doctor's check of what runs left behind: processes that still carry
// the mark of a perch's run (a Psyche's CLI run or inner poll, a summariser)
// whose starter is gone, as a wrapper and its run's watcher killed together
// leave them. With --fix they are ended; a run whose starter lives is never
// touched.

#include <vector>

#include "zor/doctor.hpp"

namespace zor::doctor_runs {

// "runs" rows: one WARN per perch with leftovers ("N process(es) left by the
// runs of <perch> (run --fix to end them)"), and with `fix` one row per perch
// for those ended. Nothing when nothing is left.
std::vector<doctor::DiagRow> check_run_leftovers(bool fix);

}  // namespace zor::doctor_runs
