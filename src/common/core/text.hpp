#pragma once
// UTF-8 text rules shared by every subsystem: lossy decoding and trimming by
// the Unicode White_Space property.

#include <cstdint>
#include <string>
#include <string_view>

namespace common::core::text {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points of the Unicode White_Space property.
bool is_white_space(std::uint32_t cp);

// `text` without leading and trailing Unicode white space (carriage return
// included); a view into `text`. Invalid UTF-8 stops the trimming.
std::string_view trim_ws(std::string_view text);

}  // namespace common::core::text
