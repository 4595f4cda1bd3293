#include "common/core/refusal.hpp"

namespace common::core::refusal {

std::string invalid_id(std::string_view id) {
    std::string text(INVALID_ID);
    text.append(id);
    return text;
}

}  // namespace common::core::refusal
