#pragma once
// Handlers of the live-context members of `zor live`. Each hands its values to
// the library operation, prints the outcome and returns the exit status:
// 0 on success (a result line on standard output, or the payload), 1 on a
// refusal or failure (its token or text on standard error).

#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace zor::live_context_cmds {

// Positional words become one text joined by single blanks.
std::string join_words(const std::vector<std::string>& words);

// "SAVED:<id>"
int context_save(const cli::commands::LiveCommands::ContextSave& args);
// "AMENDED:<id>"
int amend_signoff(const cli::commands::LiveCommands::AmendSignoff& args);
// The payload unchanged, or "NO-CONTEXT:<id> (no stored context)" on standard error.
int psyche_download(const cli::commands::LiveCommands::PsycheDownload& args);
// "SUPPRESSED:<id> <project>"
int suppress_drift(const cli::commands::LiveCommands::SuppressDrift& args);

}  // namespace zor::live_context_cmds
