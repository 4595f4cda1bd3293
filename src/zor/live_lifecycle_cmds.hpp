#pragma once
// Handlers of `live signoff`, `live commune` and `live pick-spec`: thin
// wrappers that print the outcome of the library call and return an exit code.

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/commands.hpp"

namespace zor::live_lifecycle {

// Prints the spec as one line of compact JSON.
int pick_spec_command(const std::optional<std::string>& resolve, std::ostream& out);
int run_pick_spec(const cli::LiveCommands::PickSpec& args);

}  // namespace zor::live_lifecycle
