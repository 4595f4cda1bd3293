#pragma once
// Escapes of the event line's attribute values and bodies, and the inverse of
// the attribute escape.

#include <string>
#include <string_view>

namespace common::core::escape {

// &, <, > and " as entities, ampersand first.
std::string event_attr_escape(std::string_view text);
// The attribute escape, then every line feed as "<br>".
std::string event_body_escape(std::string_view text);
// Undoes event_attr_escape exactly.
std::string event_attr_unescape(std::string_view text);

}  // namespace common::core::escape
