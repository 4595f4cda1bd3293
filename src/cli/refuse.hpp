#pragma once
// How every command refuses: one line on standard error and a non-zero exit
// status. Standard output stays for what the agent or the hook reads.

#include <string_view>

namespace cli::refuse {

// Prints `text` and a line feed on standard error; returns `status`.
int refuse(std::string_view text, int status = 1);

}  // namespace cli::refuse
