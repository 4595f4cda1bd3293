#pragma once
// Telling the wrapper's control messages apart from what goes to the Psyche:
// the init-signoff envelope, the fire-echo-commune request and the file-drop
// announcement. Pure text functions: no files, no log, no state.
//
// Matching folds ASCII letters only; slices are cut from the message itself,
// so they keep the letter case they arrived with.

#include <optional>
#include <string>
#include <string_view>

#include "common/msg/protocol.hpp"

namespace live::wrapper::classify {

// The fixed start of the fire-echo-commune request; the session-start hook
// emits it and the wrapper looks for it, so both use this one constant.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

// zor sends the request in an envelope of this type, of its own origin, which
// the poll passes on raw; an agent's text only ever reaches the wrapper inside
// an escaped `<EVENT type="msg" ...>`, so it can never open with one.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_EVENT_TYPE = "fire_echo_commune";

struct FireEchoCommune {
    std::string prior_session;
    bool forward_to_self = false;
    std::string source;  // "clear" or "compact"
    bool operator==(const FireEchoCommune&) const = default;
};

struct FileDrop {
    std::string kind;  // "commune" or "signoff"
    std::string path;
    bool operator==(const FileDrop&) const = default;
};

// A-Z folded to a-z, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The message is an init-signoff envelope: after white space it opens, in any
// letter case, with `<event type="init_signoff"`. What it carries inside (a
// raw envelope quoted in another's body) never counts.
bool is_init_signoff_envelope(std::string_view message);

// A queued row is an init signoff of zor's own: of zor's origin, from no
// sender or the Psyche itself (a row put back by a wrapper), and printed as an
// init-signoff envelope. An agent's text never is, whatever it quotes.
bool is_own_init_signoff(common::msg::protocol::Origin origin, std::string_view sender, std::string_view body,
                         std::string_view psyche_id);

// 36 bytes in the 8-4-4-4-12 layout of ASCII hex digits; nothing else is
// checked. Keeps separators and dots out of a value that becomes an argument.
bool is_uuid_shape(std::string_view text);

// `FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=<true|false>
// source=<clear|compact>`, bare or inside an envelope. Unknown keys are
// ignored, a repeated key replaces the earlier one, one bad value or a
// missing key gives nothing.
std::optional<FireEchoCommune> parse_fire_echo_commune_now(std::string_view message);

// `<EVENT type="fire_echo_commune" from="<sender>">body</EVENT>`, escaped:
// the request as zor itself sends it (never for an agent's text).
std::string compose_fire_echo_commune_envelope(std::string_view sender, std::string_view body);

// The message opens, after white space, with that envelope's raw tag: it was
// delivered as zor's own, not written by an agent.
bool is_own_fire_echo_commune(std::string_view message);

// The value of `key="..."` in an opening tag, entities undone ("&amp;"
// last); nothing when absent or empty. A plain substring search.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

// A file-drop announcement whose kind is "commune" or "signoff" and whose
// path ends with "-<kind>.md" and lies in a ".claude" directory.
std::optional<FileDrop> parse_file_drop_event(std::string_view message);

}  // namespace live::wrapper::classify
