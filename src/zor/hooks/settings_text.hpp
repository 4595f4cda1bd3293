#pragma once
// The user's settings file edited as the text it is: the settings sync changes
// env.ZOR and env.LIVE and keeps every other byte as the user wrote it
// (numbers such as 1E5 or -0, big integers, escapes, key order, spacing),
// which a parse and a render would not.

#include <optional>
#include <string>
#include <string_view>

namespace zor::hooks::settings_text {

// `text`, a JSON object that the strict reader has accepted, with env.ZOR and
// env.LIVE set to the two texts. Existing values are replaced where they
// stand; a missing ZOR or LIVE is added at the end of env, ZOR first; an env
// that is missing (added as the last key) or no object (replaced where it
// stands) becomes an object of the two. New members follow the spacing of
// their neighbours. Nothing when `text` is no JSON object.
std::optional<std::string> with_env_values(std::string_view text, std::string_view zor, std::string_view live);

}  // namespace zor::hooks::settings_text
