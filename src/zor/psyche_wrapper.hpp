#pragma once
// `zor _psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME`: the hidden,
// long-running process that keeps a Self's Psyche alive (started by
// `live start`, detached).

#include "cli/commands.hpp"

namespace zor::psyche_wrapper {

// Runs the wrapper loop to its end; 0 then. An invalid id or a zero period
// is refused on standard error (exit 2) before anything is touched.
int run(const cli::commands::Commands::PsycheWrapper& args);

}  // namespace zor::psyche_wrapper
