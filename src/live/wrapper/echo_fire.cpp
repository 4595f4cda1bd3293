#include "live/wrapper/wrapper.hpp"

namespace live::wrapper {

// The time-gated echo commune is not built yet.
void WrapperState::fire_echo_commune_if_due() {}

// The forced echo commune of a fire-echo-commune request is not built yet.
void WrapperState::dispatch_force(std::string_view, bool, std::string_view) {}

}  // namespace live::wrapper
