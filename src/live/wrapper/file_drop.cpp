#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

// Drop files are not consumed yet (the arm claims none, so this is unused).
arms::FileDropOutcome WrapperState::dispatch_drop(std::string_view, std::string_view) {
    return arms::FileDropOutcome::Continue;
}

}  // namespace live::wrapper
