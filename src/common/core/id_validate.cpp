#include "common/core/id_validate.hpp"

namespace common::core::id_validate {

std::expected<void, std::string> validate_id(std::string_view id) {
    if (id.empty() || id.size() > 64)
        return std::unexpected(std::string(id));
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return std::unexpected(std::string(id));
    }
    return {};
}

}  // namespace common::core::id_validate
