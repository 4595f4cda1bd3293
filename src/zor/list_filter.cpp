/*
 * Maps a listing's --all and --offline flags to a ListMode, and tells whether that mode shows
 * online perches, offline perches or both.
 */
#include "zor/list_filter.hpp"

namespace zor::list_filter {

ListMode from_flags(bool all, bool offline) {
    if (offline)
        return ListMode::Offline;
    return all ? ListMode::All : ListMode::Online;
}

bool shows_online(ListMode mode) {
    return mode != ListMode::Offline;
}

bool shows_offline(ListMode mode) {
    return mode != ListMode::Online;
}

std::string_view debug_name(ListMode mode) {
    switch (mode) {
    case ListMode::Online:
        return "Online";
    case ListMode::All:
        return "All";
    case ListMode::Offline:
        return "Offline";
    }
    // Reached only by a value outside the three enumerators.
    return "Online";
}

}  // namespace zor::list_filter
