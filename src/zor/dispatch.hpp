#pragma once
// zor's entry: parse the command line, print help, version or parse errors,
// and hand the parsed command to its handler.
//
// Wiring a handler (one row, one include):
//   1. Write the handler as `int handler(const cli::commands::Commands::Send& args)` (or
//      taking a `cli::commands::LiveCommands::<Member>` for a `live` member). It returns
//      the exit status; it prints its own output.
//   2. In dispatch.cpp, include its header in the "Handlers" include block and
//      replace `nullptr` in the command's row of ROUTES with `via<&handler>`,
//      e.g.  {"send", via<&zor::send::run>},
//   Rows are separated by blank lines so that helpers wiring different commands
//   at the same time do not collide in merges. A row left at nullptr makes the
//   command report that it is not available in this build.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"

namespace zor::dispatch {

// "send", "live signoff": the route key of a command value.
std::string route_of(const cli::commands::Commands& cmd);

// Every route of the table, in table order (for checks that it covers the tree).
std::vector<std::string_view> routes();

// Runs the handler of `cmd` and returns the exit status.
int run(const cli::commands::Commands& cmd);

// Whole program: args[0] is the program name.
int main(const std::vector<std::string>& args);

}  // namespace zor::dispatch
