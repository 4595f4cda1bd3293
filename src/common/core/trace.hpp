#pragma once
// The trace switch: extra diagnostic lines when ZOZ_TRACE is set, non-empty,
// valid UTF-8 and not "0". Read afresh at every call.

namespace common::core::trace {

bool enabled();

}  // namespace common::core::trace
