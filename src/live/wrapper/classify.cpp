/*
 * Provides the text checks and parsers the wrapper uses to recognise its control messages. Every
 * comparison lowers ASCII letters first and matches them against lower-case constants. Slices are
 * still cut from the original message, which works because ascii_lower keeps every offset.
 * Envelope recognition (opens_with) looks only at the trimmed start of a message, while the fire
 * and file-drop parsers search anywhere in it. split_ws and extract_attr_value do the key=value
 * and attr="value" extraction for the two parsers.
 */
#include "live/wrapper/classify.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/text.hpp"
#include "common/events/event_line.hpp"

namespace live::wrapper::classify {

namespace {

// These tags are kept in lower case because every check compares them against ascii_lower of the
// message.
constexpr std::string_view INIT_SIGNOFF_OPEN = "<event type=\"init_signoff\"";
constexpr std::string_view FILE_DROP_OPEN = "<event type=\"file_drop\"";
constexpr std::string_view FIRE_TOKEN = "fire_echo_commune_now";
constexpr std::string_view OWN_FIRE_OPEN = "<event type=\"fire_echo_commune\"";

// Digits and letters a-f in either case count, so is_uuid_shape accepts upper-case ids too.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on runs of the six ASCII white-space bytes, so leading, trailing or repeated blanks make
// no empty pieces. For example, "  a=1  b=2 " gives "a=1" and "b=2".
std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// After white space the message opens with `open` (lower case), in any letter case.
bool opens_with(std::string_view message, std::string_view open) {
    const std::string_view t = common::core::text::trim_ws(message);
    // substr clamps to the trimmed length, so a message shorter than the tag lowers to a shorter
    // string and compares unequal.
    return ascii_lower(t.substr(0, open.size())) == open;
}

}  // namespace

bool is_init_signoff_envelope(std::string_view message) { return opens_with(message, INIT_SIGNOFF_OPEN); }

bool is_own_init_signoff(common::msg::protocol::Origin origin, std::string_view sender, std::string_view body,
                         std::string_view psyche_id) {
    // A wrong origin or a foreign sender fails here, before any event line is assembled.
    if (origin != common::msg::protocol::Origin::Zor || !(sender.empty() || sender == psyche_id))
        return false;
    // Judged as the poll would print it, so exactly what would end the loop.
    auto line = common::events::event_line::assemble_event_line(psyche_id, sender, body, origin);
    // When the event line cannot be assembled, the row is not taken for a signoff.
    return line && is_init_signoff_envelope(*line);
}

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In the 8-4-4-4-12 layout, the hyphens fall at 8, 13, 18 and 23. For example, index 8
        // comes right after the first eight hex digits.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i]))
            return false;
    }
    return true;
}

std::optional<FireEchoCommune> parse_fire_echo_commune_now(std::string_view message) {
    const std::string lower = ascii_lower(message);
    // The token is found in the lowered copy. Because ascii_lower keeps the length, the same
    // offset cuts the original message.
    const auto token = lower.find(FIRE_TOKEN);
    if (token == std::string::npos)
        return std::nullopt;
    // The payload starts after the token, so "prior_session=..." and the pieces after it are read
    // as key=value pieces.
    std::string_view payload = message.substr(token + FIRE_TOKEN.size());
    // A wrapping envelope's close tag ends the payload.
    if (auto lt = payload.find('<'); lt != std::string_view::npos)
        payload = payload.substr(0, lt);

    std::optional<std::string> prior, source;
    std::optional<bool> forward;
    for (std::string_view piece : split_ws(payload)) {
        const auto eq = piece.find('=');
        // Pieces without '=' are skipped, such as stray words between the pairs.
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        // Keys are compared case-sensitively on the original text, unlike the token. So
        // "PRIOR_SESSION=..." counts as an unknown key, and its absence then fails the parse.
        if (key == "prior_session") {
            if (!is_uuid_shape(value))
                return std::nullopt;
            prior = std::string(value);
        } else if (key == "forward_to_self") {
            if (value == "true")
                forward = true;
            else if (value == "false")
                forward = false;
            else
                return std::nullopt;
        } else if (key == "source") {
            // Any value other than these two invalidates the whole request, not just this key.
            if (value != "clear" && value != "compact")
                return std::nullopt;
            source = std::string(value);
        }
    }
    // For example, "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=true" with no
    // source= piece gives nothing.
    if (!prior || !forward || !source)
        return std::nullopt;
    return FireEchoCommune{*prior, *forward, *source};
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const auto at = header.find(needle);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto start = at + needle.size();
    const auto end = header.find('"', start);
    // An empty value gives nothing, the same as a missing one. For example, path="" yields no
    // path.
    if (end == std::string_view::npos || end == start)
        return std::nullopt;
    return common::core::escape::event_attr_unescape(header.substr(start, end - start));
}

std::optional<FileDrop> parse_file_drop_event(std::string_view message) {
    const std::string lower = ascii_lower(message);
    const auto open = lower.find(FILE_DROP_OPEN);
    if (open == std::string::npos)
        return std::nullopt;
    // The close tag is searched only after the opening tag, so the slice runs from that tag up to
    // "</event>".
    const auto close = lower.find("</event>", open);
    if (close == std::string::npos)
        return std::nullopt;
    // Offsets found in the lowered copy cut the original, so kind and path keep their letter case.
    const std::string_view header = message.substr(open, close - open);
    auto kind = extract_attr_value(header, "kind");
    auto path = extract_attr_value(header, "path");
    if (!kind || !path)
        return std::nullopt;
    if (*kind != "commune" && *kind != "signoff")
        return std::nullopt;
    // The suffix must match the kind. For example, a path ending "-commune.md" announced as kind
    // "signoff" is rejected.
    if (!path->ends_with("-" + *kind + ".md"))
        return std::nullopt;
    if (path->find("/.claude/") == std::string::npos)
        return std::nullopt;
    return FileDrop{*kind, *path};
}

std::string compose_fire_echo_commune_envelope(std::string_view sender, std::string_view body) {
    // The sender and the body go through separate escapes, one for the attribute and one for the
    // element text.
    return fmt::format("<EVENT type=\"{}\" from=\"{}\">{}</EVENT>", FIRE_ECHO_COMMUNE_EVENT_TYPE,
                       common::core::escape::event_attr_escape(sender), common::core::escape::event_body_escape(body));
}

// This checks for the same raw tag that compose_fire_echo_commune_envelope writes.
bool is_own_fire_echo_commune(std::string_view message) { return opens_with(message, OWN_FIRE_OPEN); }

}  // namespace live::wrapper::classify
