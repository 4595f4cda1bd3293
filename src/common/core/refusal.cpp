#include "common/core/refusal.hpp"

#include "common/core/escape.hpp"

namespace common::core::refusal {

std::string invalid_id(std::string_view id) {
    std::string text(INVALID_ID);
    text.append(one_line(id));
    return text;
}

std::string one_line(std::string_view text) { return common::core::escape::control_escape(text); }

}  // namespace common::core::refusal
