#pragma once
// `zor poll ID [listen]`: keeps an agent's perch listening and prints every
// delivery as an event line on standard output.
//
// Each pass of the loop, in order: fire due alarms into the agent's own
// spool, hand out queued messages one at a time (oldest first), announce new
// drop files (a Psyche's poll only), emit the pulse trigger when
// --pulse-interval seconds passed without a delivery, then wait for one
// connection until the next deadline (--timeout ms, sooner when an alarm
// falls due). Stream mode runs until a signal, a closed standard output or the
// perch's `ready` file going away; --once exits after the first delivery.

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"

namespace zor::poll {

int run(const cli::commands::Commands::Poll& args);

}  // namespace zor::poll
