/*
 * Decides, from ZOZ_TRACE read afresh at each call, whether extra diagnostic lines are on.
 */
#include "common/core/trace.hpp"

#include <cstdlib>
#include <string_view>

#include <utf8cpp/utf8.h>

namespace common::core::trace {

bool enabled() {
    const char* raw = std::getenv("ZOZ_TRACE");
    if (!raw)
        return false;
    std::string_view v(raw);
    return !v.empty() && v != "0" && utf8::is_valid(v.begin(), v.end());
}

}  // namespace common::core::trace
