#pragma once
// `zor new-alarm SELF_ID TIME_SPEC [MESSAGE...]`: stores a one-shot alarm in
// the agent's alarm file; its listening poll fires it when due.

#include "cli/commands.hpp"

namespace zor::new_alarm {

int run(const cli::commands::Commands::NewAlarm& args);

}  // namespace zor::new_alarm
