#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

// The hand-off to a newer executable is not built yet: it always fails, so
// the wrapper carries on as itself.
void WrapperState::perform_wrapper_handoff(const std::filesystem::path&) {}

}  // namespace live::wrapper
