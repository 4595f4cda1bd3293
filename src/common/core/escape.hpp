#pragma once
// Escapes of text put into XML-like lines: element content, attribute values,
// the event line's bodies, and the inverse of the attribute escape.

#include <string>
#include <string_view>

namespace common::core::escape {

// &, < and > as entities; quotes and line breaks unchanged (element content).
std::string xml_text_escape(std::string_view text);
// &, <, > and " as entities (an attribute value).
std::string event_attr_escape(std::string_view text);
// The attribute escape, and control characters other than the tab as numeric
// references ("&#10;"), so a value can't break the line it sits on.
std::string attr_line_escape(std::string_view text);
// The attribute escape, then every line feed as "<br>".
std::string event_body_escape(std::string_view text);
// Undoes event_attr_escape exactly.
std::string event_attr_unescape(std::string_view text);

}  // namespace common::core::escape
