#pragma once
// Text rules shared by every subsystem: lossy UTF-8 decoding, trimming by the
// Unicode White_Space property, and splitting into lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::core::text {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Where `bytes` first stops being UTF-8, as "byte 0xe9 at offset 3"; nothing
// when it is UTF-8 throughout.
std::optional<std::string> utf8_fault(std::string_view bytes);

// True for the code points of the Unicode White_Space property.
bool is_white_space(std::uint32_t cp);

// `text` without leading and trailing Unicode white space (carriage return
// included); a view into `text`. Invalid UTF-8 stops the trimming.
std::string_view trim_ws(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// What becomes of a carriage return that ends a line.
enum class CarriageReturn {
    Keep,       // stays part of the line
    BeforeLf,   // goes with the line feed right after it
    AtLineEnd,  // goes also from a last line that has no line feed
};

// `text` split at line feeds, as views into `text`; a final line feed starts
// no further line, so an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text,
                                          CarriageReturn cr = CarriageReturn::BeforeLf);

}  // namespace common::core::text
