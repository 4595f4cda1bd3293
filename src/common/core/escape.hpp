#pragma once
// Escapes of text put into XML-like lines: element content, attribute values,
// the event line's bodies, and the inverse of the attribute escape; and the
// double-quoted literal that shows a text in a diagnostic or a context line.

#include <string>
#include <string_view>

namespace common::core::escape {

// &, < and > as entities; quotes and line breaks unchanged (element content).
std::string escape_xml(std::string_view text);
// &, <, > and " as entities (an attribute value), then every control
// character (C0 but the tab, DEL, C1) as "&#N;", so no line feed, carriage
// return, escape or NUL splits the line or reaches a terminal raw.
std::string event_attr_escape(std::string_view text);
// The same, but a line feed becomes "<br>".
std::string event_body_escape(std::string_view text);
// Undoes event_attr_escape exactly.
std::string event_attr_unescape(std::string_view text);
// Every control character (C0 with the tab, DEL, C1) as "\xNN" (C1 as
// "\u00NN"), and every byte that is not part of a UTF-8 character as "\xNN",
// so a text from outside prints as one line of a terminal or log and shows
// exactly what it holds.
std::string control_escape(std::string_view text);
// Undoes event_body_escape exactly: "<br>" back to a line feed first (an
// escaped body holds no other "<").
std::string event_body_unescape(std::string_view text);

// What a quoted literal escapes besides \" \\ \n \r \t.
enum class Quoting {
    Basic,     // nothing: every other byte as it is
    Controls,  // the other C0 controls and DEL as \u{hex}, byte by byte
    Visible,   // read as UTF-8 (a byte that is not becomes U+FFFD): NUL as \0, and
               // every other control, invisible or combining character as \u{hex}
};
// The text between double quotes, escaped as `how` says.
std::string quoted(std::string_view text, Quoting how);

}  // namespace common::core::escape
