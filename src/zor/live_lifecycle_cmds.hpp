#pragma once
// Handlers of `live start`, `live stop`, `live fork`, `live signoff`, `live
// commune` and `live pick-spec`: thin wrappers that print the outcome of the
// library call and return an exit code. Refusals go through cli::refuse.

#include <optional>
#include <string>

#include "cli/commands.hpp"

namespace zor::live_lifecycle_cmds {

// HAS_PSYCHE as yes/no: absent or empty means yes (the envelope still goes
// only to a Psyche whose ready marker exists); "1", "true", "yes", "y", "on"
// mean yes and "0", "false", "no", "n", "off" mean no, in any letter case;
// anything else is refused.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text);

// Prints "SIGNED_OFF:<id> has_psyche=<true|false>"; refuses with the error
// token and exit 1, or exit 2 for an unreadable HAS_PSYCHE.
int run_signoff(const cli::commands::LiveCommands::Signoff& args);

// Body from standard input; without SELF_ID the Self is the perch of the
// coding-agent session above this process. Prints "COMMUNE_DELIVERED:<psyche>"
// or "COMMUNE_QUEUED:<psyche>", or refuses with the error token and exit 1.
int run_commune(const cli::commands::LiveCommands::Commune& args);

// Prints "STARTED:<id> psyche=<psyche_id> pid=<n> gen=<g> period=<s>
// session=<name>", or refuses with exit 1. Without --period the pulse period
// is 1200 s.
int run_start(const cli::commands::LiveCommands::Start& args);

// One line per Self: "STOPPED:<id> wrapper pid=<n>" or "STOPPED:<id> (no
// wrapper running)". --all stops every Self that has a wrapper pid file;
// neither ID nor --all exits 2.
int run_stop(const cli::commands::LiveCommands::Stop& args);

// Copies the context, prints "FORKED:<src> -> <new_id>", then starts the new
// agent as `live start` does (its STARTED line follows).
int run_fork(const cli::commands::LiveCommands::Fork& args);

// Prints the picker document as one line of compact JSON.
int run_pick_spec(const cli::commands::LiveCommands::PickSpec& args);

}  // namespace zor::live_lifecycle_cmds
