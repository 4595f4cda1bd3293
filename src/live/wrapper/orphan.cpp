#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

// Orphan detection is not built yet: Self always counts as present.
bool WrapperState::check_orphan() { return false; }

}  // namespace live::wrapper
