#pragma once
// The one-time primer prompt handed to a session right after the plugin is
// installed: it has the agent ask the user whether to show a short
// getting-started text. SessionStart offers it to the first fresh interactive
// session; a record in the home root keeps it from ever being offered again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zor::primer {

// The <zoz-primer> prompt carrying current_version(); 25 lines, no final line
// break, no terminal control sequences.
std::string build_primer_body();

// <home>/primer-offered.json: present once the primer was offered.
std::filesystem::path record_path();

// Creates the record ({"version":"<current>"}, 0600) unless it exists; true
// only for the one caller that created it, so two sessions starting at once
// never both offer the primer.
bool claim_offer();

// Removes the record: an offer that could not be written out is not lost.
void release_offer();

// The SessionStart step's decision, given the hook input: on a fresh start of
// a session that a person attends (the auto-pick's gates, without its perch
// check; never a headless run, which no one reads), claims the offer and
// returns the primer; else nothing.
std::optional<std::string> take_offer(std::string_view input);

}  // namespace zor::primer
