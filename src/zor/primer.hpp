#pragma once
// The one-time primer prompt handed to a session right after the plugin is
// installed: it has the agent ask the user whether to show a short
// getting-started text. Who hands it over, and when, is the caller's concern.

#include <string>

namespace zor::primer {

// The <zoz-primer> prompt carrying current_version(); 25 lines, no final line
// break, no terminal control sequences.
std::string build_primer_body();

}  // namespace zor::primer
