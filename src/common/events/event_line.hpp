#pragma once
// The event line: the one-line `<EVENT ...>body</EVENT>` element in which every
// message, alarm and dropped file reaches an agent, and the split of long
// lines into `<EVENT-PART ...>` lines. Its escapes are in common/core/escape.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/msg/protocol.hpp"

namespace common::events::event_line {

using common::msg::protocol::Origin;

// Longest event line printed unsplit (bytes).
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// Begins with "<EVENT " and ends with "</EVENT>": already an event line.
bool body_is_typed_event_envelope(std::string_view body);
// Begins with "PULSE_TRIGGER": printed raw, never wrapped.
bool body_skips_event_wrap(std::string_view body);
// An envelope whose own type (its first attribute, any letter case) is
// "file_drop": only the poll's own drop scan makes those.
bool is_file_drop_envelope(std::string_view text);

struct TimedPulse {
    std::string target_time;
    std::string fired_time;
    std::string message;
};
// "TIMED PULSE (target=T; fired=F): message" taken apart.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// The event line of one delivery to `own_id` from `sender`; nothing for an
// informational notice from another agent. An agent's text is always an
// escaped `msg` line. Text of zor's own may be more: a typed envelope passes
// unchanged (but a file-drop announcement, which only the poll's own drop scan
// makes, is escaped), and a timed pulse to the agent itself is an `alarm`.
// A `msg` line of a reply carries its hop count as `hops="N"` after `from`,
// only when it is not 0.
std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender,
                                               std::string_view body, Origin origin = Origin::Agent,
                                               std::uint32_t hops = 0);

// The unescaped value of the first from="..." after the first "<EVENT ".
std::optional<std::string> parse_event_from_attr(std::string_view text);
// The hops="N" of the first "<EVENT " line's opening tag; 0 when it has none
// (or none that reads as a number).
std::uint32_t parse_event_hops_attr(std::string_view text);

struct EventEnvelope {
    std::string tag;
    std::string attrs;  // as written in the opening tag, trimmed
    std::string body;   // still escaped
};
std::optional<EventEnvelope> split_event_envelope(std::string_view line);

// 8 lower-case hex digits drawn from the clock.
std::string make_chunk_id();

// The line itself when it fits `limit` (or cannot be split), else its parts.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t limit);

// The lines that one delivery prints, in order (none for a dropped notice).
// A Psyche's poll prints its event lines whole. A pulse trigger of zor's own
// is printed raw.
std::vector<std::string> event_lines(std::string_view own_id, std::string_view sender,
                                     std::string_view body, bool psyche, Origin origin = Origin::Agent,
                                     std::uint32_t hops = 0);

// Writes the lines to `out`, one per line, and flushes; false when the
// stream failed.
bool print_event_lines(std::ostream& out, const std::vector<std::string>& lines);

enum class Emitted { Nothing, Printed, Failed };
// Prints one delivery's event_lines() with print_event_lines: Nothing for a
// dropped notice, Failed when the stream failed, so the caller keeps the message.
Emitted emit_event_line(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche,
                        std::ostream& out, Origin origin = Origin::Agent, std::uint32_t hops = 0);

}  // namespace common::events::event_line
