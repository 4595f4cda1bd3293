#pragma once
// Pure text rules of the tracked store's commit subjects and of a stamp's
// head subject.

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

}  // namespace common::tracked::text
