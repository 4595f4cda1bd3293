/*
 * Builds refusal messages for bad input: texts are made single-line with control characters
 * escaped, and UTF-8 faults are reported with what was refused.
 */
#include "common/core/refusal.hpp"

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/text.hpp"

namespace common::core::refusal {

std::string invalid_id(std::string_view id) {
    std::string text(INVALID_ID);
    text.append(one_line(id));
    return text;
}

// Nothing when the text is valid UTF-8; otherwise the message names the tag, the text's kind and
// the fault.
std::optional<std::string> not_utf8(std::string_view what, std::string_view text, std::string_view tag) {
    auto fault = common::core::text::utf8_fault(text);
    if (!fault)
        return std::nullopt;
    return fmt::format("{} {} is not valid UTF-8 ({}); nothing stored", tag, what, *fault);
}

std::string one_line(std::string_view text) { return common::core::escape::control_escape(text); }

}  // namespace common::core::refusal
