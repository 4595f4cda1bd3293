#pragma once
// The doctor's check of what killed writers left: temporary files of atomic
// writes in the home tree's own directories whose writer is gone. The next
// write of the same file removes them too; a file written once never is, so
// --fix removes them here. A file whose writer still runs is never touched.

#include <vector>

#include "zor/doctor.hpp"

namespace zor::doctor_temps {

// "temp" rows: one WARN per directory holding leftovers ("N temporary
// file(s) left by writers that are gone in <dir> (run --fix to remove
// them)"), and with `fix` one row per directory for those removed. Nothing
// when nothing is left.
std::vector<doctor::DiagRow> check_temp_leftovers(bool fix);

}  // namespace zor::doctor_temps
