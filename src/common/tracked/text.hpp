#pragma once
// Pure text rules of the tracked store's commit subjects.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::tracked::text {

// How much of a body a composed subject keeps, and how much of a head commit's
// subject a stamp keeps.
inline constexpr std::size_t SUBJECT_BODY_CHARS = 50;
inline constexpr std::size_t HEAD_SUBJECT_CHARS = 72;

// The first line of `text` (invalid UTF-8 replaced), trimmed of Unicode white
// space, cut to `max_chars` characters plus "…" when longer.
std::string cap_first_line(std::string_view text, std::size_t max_chars);
// "<kind>: <agent> <sub>", plus " — <body capped to SUBJECT_BODY_CHARS>" when
// that is not empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body);

}  // namespace common::tracked::text
