#pragma once
// `zor send TARGET [FROM]`: the message body comes on standard input and goes
// to TARGET live over its listener, or into TARGET's spool. Standard output
// stays empty (it is what agents read); one line on standard error tells
// which road the message took.

#include "cli/commands.hpp"

namespace zor::send {

int run(const cli::commands::Commands::Send& args);

}  // namespace zor::send
