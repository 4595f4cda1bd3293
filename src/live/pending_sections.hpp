#pragma once
// The drop files a context download consumes: Self's commune and signoff
// drops still pending in the project become dated sections of its stored
// context and of the payload being built.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace live::pending_sections {

// Takes `<dir>/.claude/<id>-commune.md`, then `-signoff.md` (live::drop_file:
// renamed aside before it is read, never behind a `.claude` that is a link):
// each becomes a dated section appended to the stored context, under the
// context's lock, and then to `out`. A drop is removed only once its section
// is stored; one that could not be stored gets its name back. What could not
// be done with a drop (not stored, not UTF-8 and set aside) is one line in
// `warnings`. True when a section was appended.
bool append_pending_sections(std::string& out, const std::filesystem::path& dir, std::string_view self_id,
                             std::vector<std::string>& warnings);
// The same, its warnings on standard error.
bool append_pending_sections(std::string& out, const std::filesystem::path& dir, std::string_view self_id);

// A section that could not be stored is warned of in red, for a terminal:
// "\x1b[31m\u26a0 " ... "\x1b[0m". This is such a line without its colours;
// any other line comes back unchanged.
std::string without_colour(std::string_view warning);

}  // namespace live::pending_sections
