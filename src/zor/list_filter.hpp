#pragma once
// Which perches a listing shows, from its --all / --offline flags.

#include <string_view>

namespace zor::list_filter {

enum class ListMode { Online, All, Offline };

// --offline wins over --all; neither gives Online.
ListMode from_flags(bool all, bool offline);
bool shows_online(ListMode mode);
bool shows_offline(ListMode mode);
// "Online", "All" or "Offline".
std::string_view debug_name(ListMode mode);

}  // namespace zor::list_filter
