#pragma once
// The coding-agent session a Psyche's wrapper has published. The record is
// the wrapper's own (live/wrapper/wrapper_state), a layer above this one, so
// the live bookkeeping that needs the session is handed a reader for it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace live::published_session {

// The session uuid the Psyche's wrapper runs; none while it has published no
// state or an empty uuid.
using Reader = std::function<std::optional<std::string>(std::string_view psyche_id)>;

}  // namespace live::published_session
