#pragma once
// The doctor's snapshot of the tracked store: only reads, never repairs.

#include "common/tracked/status.hpp"

namespace common::tracked::doctor {

// Never fails; every git failure degrades to empty output. Never creates,
// prunes or commits anything.
common::tracked::status::TrackedStatus doctor_status();

}  // namespace common::tracked::doctor
