#pragma once
// Pure text rules of the tracked store's commit subjects.

#include <string>
#include <string_view>

namespace common::tracked::text {

// First line of `body`, trimmed, at most 50 characters (else 50 and "…").
std::string cap_short_50(std::string_view body);
// "<kind>: <agent> <sub>", plus " — <capped body>" when that is not empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body);

}  // namespace common::tracked::text
