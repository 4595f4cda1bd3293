/*
 * Gives each ListMode value its debug name; a value outside the three enumerators reads as
 * "Online".
 */
#include "common/core/list_filter.hpp"

namespace common::core::list_filter {

std::string_view ListMode::debug_name() const {
    switch (value_) {
    case Online:
        return "Online";
    case All:
        return "All";
    case Offline:
        return "Offline";
    }
    return "Online";
}

}  // namespace common::core::list_filter
