#pragma once
// Escapes of the event line's attribute values and bodies, and the inverse of
// the attribute escape.

#include <string>
#include <string_view>

namespace common::core::escape {

// &, <, > and " as entities, ampersand first; then every control character
// (C0 but tab, DEL, C1) as "&#N;", so no carriage return, escape or NUL
// reaches a terminal or splits the line.
std::string event_attr_escape(std::string_view text);
// The same, but a line feed becomes "<br>".
std::string event_body_escape(std::string_view text);
// Undoes event_attr_escape exactly.
std::string event_attr_unescape(std::string_view text);

}  // namespace common::core::escape
