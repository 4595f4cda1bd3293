#pragma once
// Pure text rules of the tracked store's commit subjects, of a stamp's head
// subject and of git's error output on one line.

#include <string>
#include <string_view>

namespace common::tracked::text {

// The first line of `subject` (invalid UTF-8 replaced), trimmed of Unicode
// white space; past 72 characters its first 72 and "…". A stamp's head subject.
std::string cap_subject_72(std::string_view subject);
// The same rule at 50 characters: the body part of a composed commit subject.
std::string cap_short_50(std::string_view body);
// "<kind>: <agent> <sub>", plus " — <cap_short_50 of body>" when that is not
// empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body);

// A message of several lines on one: its first non-blank line and, when the
// last non-blank line is another, " … " and that line. git puts its verdict
// ("fatal: ...") last after progress lines, or first before its advice, so
// both ends are kept.
std::string first_and_last_line(std::string_view text);

}  // namespace common::tracked::text
