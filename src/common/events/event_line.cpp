/*
 * Turns one incoming message (own id, sender, body, origin, hop count) into the lines printed for
 * it, and reads attributes back from such lines. assemble_event_line picks the shape:
 * informational bodies from other senders are dropped, typed envelopes of origin Zor pass through
 * as they are (file_drop ones excepted), timed pulses an agent sent itself become "alarm" events,
 * and everything else becomes an escaped "msg" event. event_lines lets PULSE_TRIGGER bodies
 * through raw and, unless psyche is set, splits lines over EVENT_LINE_THRESHOLD into EVENT-PART
 * pieces. emit_event_line prints them and reports the outcome.
 */
#include "common/core/escape.hpp"
#include "common/events/event_line.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "common/events/hook_output.hpp"

namespace common::events::event_line {

using common::core::escape::event_attr_escape;
using common::core::escape::event_attr_unescape;
using common::core::escape::event_body_escape;

namespace {

// These markers detect typed envelopes, locate attributes in a line, and strip the close tag when
// a line is chunked.
constexpr std::string_view kEnvelopeOpen = "<EVENT ";
constexpr std::string_view kEnvelopeClose = "</EVENT>";

// Strips the six ASCII blank characters from both ends; used on the attribute text of a split
// envelope.
std::string trim_blanks(std::string_view s) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// A UTF-8 continuation byte has the form 10xxxxxx; chunk boundaries avoid these so no code point
// is cut in two.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Both ends must match; a body that opens with "<EVENT " but ends otherwise gets wrapped as a msg
// event instead.
bool body_is_typed_event_envelope(std::string_view body) {
    return body.starts_with(kEnvelopeOpen) && body.ends_with(kEnvelopeClose);
}

bool body_skips_event_wrap(std::string_view body) {
    return body.starts_with("PULSE_TRIGGER");
}

// Only the prefix is compared, after ASCII lowercasing, so "<EVENT TYPE=\"FILE_DROP\" ..." matches
// too.
bool is_file_drop_envelope(std::string_view text) {
    constexpr std::string_view open = "<event type=\"file_drop\"";
    if (text.size() < open.size())
        return false;
    std::string head(text.substr(0, open.size()));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
    return head == open;
}

// Example: "TIMED PULSE (target=100; fired=105): hi" gives target "100", fired "105", message
// "hi". The header ends at the first ')', the ": " before the message is optional, and blanks
// after ';' are skipped.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
    constexpr std::string_view prefix = "TIMED PULSE (";
    if (!body.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = body.substr(prefix.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view header = rest.substr(0, close);
    std::string_view tail = rest.substr(close + 1);
    std::string_view message = tail.starts_with(": ") ? tail.substr(2) : tail;

    constexpr std::string_view target_key = "target=";
    if (!header.starts_with(target_key))
        return std::nullopt;
    std::string_view after_target = header.substr(target_key.size());
    auto semi = after_target.find(';');
    if (semi == std::string_view::npos)
        return std::nullopt;
    std::string_view target = after_target.substr(0, semi);
    std::string_view after_semi = after_target.substr(semi + 1);
    while (!after_semi.empty() && (after_semi.front() == ' ' || after_semi.front() == '\t' ||
                                   after_semi.front() == '\n' || after_semi.front() == '\r'))
        after_semi.remove_prefix(1);
    constexpr std::string_view fired_key = "fired=";
    if (!after_semi.starts_with(fired_key))
        return std::nullopt;
    return TimedPulse{std::string(target), std::string(after_semi.substr(fired_key.size())),
                      std::string(message)};
}

// Returns nothing only for an informational body from another sender. The typed-envelope check
// comes before the pulse check, so an envelope body is never rewrapped as an alarm.
std::optional<std::string> assemble_event_line(std::string_view own_id, std::string_view sender,
                                               std::string_view body, Origin origin, std::uint32_t hops) {
    if (sender != own_id && common::events::hook_output::is_informational(body))
        return std::nullopt;
    const bool own = origin == Origin::Zor;
    if (own && body_is_typed_event_envelope(body) && !is_file_drop_envelope(body))
        return std::string(body);
    // Only a pulse the agent sent itself, with origin Zor, becomes an alarm event; the same text
    // from another sender stays a msg event.
    if (own && sender == own_id) {
        if (auto pulse = parse_timed_pulse(body)) {
            return fmt::format("<EVENT type=\"alarm\" target-time=\"{}\" current-time=\"{}\">{}</EVENT>",
                               event_attr_escape(pulse->target_time), event_attr_escape(pulse->fired_time),
                               event_body_escape(pulse->message));
        }
    }
    // At zero the attribute is left out, and parse_event_hops_attr reads an absent attribute as 0.
    const std::string counted = hops == 0 ? std::string() : fmt::format(" hops=\"{}\"", hops);
    return fmt::format("<EVENT type=\"msg\" from=\"{}\"{}>{}</EVENT>", event_attr_escape(sender), counted,
                       event_body_escape(body));
}

// Takes the first from=" at or after the envelope start and reads up to the next quote; an empty
// value gives nothing.
std::optional<std::string> parse_event_from_attr(std::string_view text) {
    auto start = text.find(kEnvelopeOpen);
    if (start == std::string_view::npos)
        return std::nullopt;
    constexpr std::string_view from_open = "from=\"";
    auto attr = text.find(from_open, start);
    if (attr == std::string_view::npos)
        return std::nullopt;
    auto value_start = attr + from_open.size();
    auto value_end = text.find('"', value_start);
    if (value_end == std::string_view::npos || value_end == value_start)
        return std::nullopt;
    return event_attr_unescape(text.substr(value_start, value_end - value_start));
}

// Searches only the head up to the first '>' (the rest of the text when there is none). Digits are
// read until a non-digit; clamping at each step means "99999999999" yields MAX_WIRE_HOPS without
// overflow. No digits gives 0.
std::uint32_t parse_event_hops_attr(std::string_view text) {
    auto start = text.find(kEnvelopeOpen);
    if (start == std::string_view::npos)
        return 0;
    const std::string_view head = text.substr(start, text.find('>', start) - start);
    constexpr std::string_view hops_open = " hops=\"";
    auto attr = head.find(hops_open);
    if (attr == std::string_view::npos)
        return 0;
    std::uint32_t hops = 0;
    std::size_t digits = 0;
    for (char c : head.substr(attr + hops_open.size())) {
        if (c < '0' || c > '9')
            break;
        // Any count past the wire's limit is as good as the limit.
        hops = std::min<std::uint32_t>(hops * 10 + std::uint32_t(c - '0'), common::msg::protocol::MAX_WIRE_HOPS);
        ++digits;
    }
    return digits == 0 ? 0 : hops;
}

// The tag ends at the first space in the head and must be exactly EVENT, so EVENT-PART lines give
// nothing.
std::optional<EventEnvelope> split_event_envelope(std::string_view line) {
    if (!line.starts_with('<'))
        return std::nullopt;
    std::string_view rest = line.substr(1);
    auto gt = rest.find('>');
    if (gt == std::string_view::npos)
        return std::nullopt;
    std::string_view head = rest.substr(0, gt);
    std::string_view tail = rest.substr(gt + 1);
    EventEnvelope env;
    auto blank = head.find(' ');
    if (blank != std::string_view::npos) {
        env.tag = std::string(head.substr(0, blank));
        env.attrs = trim_blanks(head.substr(blank + 1));
    } else {
        env.tag = std::string(head);
    }
    if (env.tag != "EVENT" || !tail.ends_with(kEnvelopeClose))
        return std::nullopt;
    env.body = std::string(tail.substr(0, tail.size() - kEnvelopeClose.size()));
    return env;
}

// Eight hex digits: the clock in nanoseconds (0 before 1970) times a 64-bit odd constant, keeping
// the low 32 bits.
std::string make_chunk_id() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::uint64_t ticks = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    std::uint64_t mixed = ticks * 0x9E3779B97F4A7C15ULL;
    return fmt::format("{:08x}", static_cast<std::uint32_t>(mixed));
}

// Lines within the limit, or not an EVENT envelope, come back as one unchanged line.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t limit) {
    if (line.size() <= limit)
        return {std::string(line)};
    auto env = split_event_envelope(line);
    if (!env)
        return {std::string(line)};
    std::string id = make_chunk_id();

    // Reserves room for the EVENT-PART wrapper: 55 bytes, plus 56 and the attributes for the first
    // part. For limit 1000 and 40 bytes of attributes, the budgets are 904 and 945. If either is
    // under 32, the line is left unsplit.
    auto budget_after = [limit](std::size_t reserve) { return limit > reserve ? limit - reserve : 0; };
    const std::size_t later_budget = budget_after(55);
    const std::size_t first_budget = budget_after(56 + env->attrs.size());
    if (later_budget < 32 || first_budget < 32)
        return {std::string(line)};

    const std::string& body = env->body;
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    // When a cut lands on a continuation byte it steps back to a lead byte. If the whole span
    // holds only continuation bytes, it moves forward instead, so such a chunk can exceed its
    // budget.
    while (start < body.size()) {
        std::size_t budget = chunks.empty() ? first_budget : later_budget;
        std::size_t end = start + budget;
        if (end >= body.size()) {
            end = body.size();
        } else {
            std::size_t back = end;
            while (back > start && is_continuation_byte(body[back]))
                --back;
            if (back > start) {
                end = back;
            } else {
                while (end < body.size() && is_continuation_byte(body[end]))
                    ++end;
            }
        }
        // Chunks are views into env->body, which lives until the parts are formatted.
        chunks.emplace_back(body.data() + start, end - start);
        start = end;
    }

    std::vector<std::string> parts;
    parts.reserve(chunks.size());
    const std::size_t n = chunks.size();
    // Every part shares one id and carries a 1-based "k/n" seq. Only the first carries the
    // original attributes, and the body is already escaped, so it is not escaped again.
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0 && !env->attrs.empty()) {
            parts.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\" {}>{}</EVENT-PART>", k + 1, n, id,
                                        env->attrs, chunks[k]));
        } else {
            parts.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\">{}</EVENT-PART>", k + 1, n, id,
                                        chunks[k]));
        }
    }
    return parts;
}

// An empty result means nothing is printed. With psyche the line stays whole whatever its size.
std::vector<std::string> event_lines(std::string_view own_id, std::string_view sender, std::string_view body,
                                     bool psyche, Origin origin, std::uint32_t hops) {
    // Printed raw only while it stays one line holding no markup of its own.
    if (origin == Origin::Zor && body_skips_event_wrap(body) &&
        std::ranges::none_of(body, [](char c) { return c == '<' || static_cast<unsigned char>(c) < 0x20; }))
        return {std::string(body)};
    auto line = assemble_event_line(own_id, sender, body, origin, hops);
    if (!line)
        return {};
    if (psyche)
        return {std::move(*line)};
    return chunk_if_oversized(*line, EVENT_LINE_THRESHOLD);
}

// Flushes once after all lines; the stream state afterwards reflects any failed write or flush.
bool print_event_lines(std::ostream& out, const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
}

// Nothing when event_lines yields no line (a dropped informational message); otherwise Printed or
// Failed depending on the stream.
Emitted emit_event_line(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche,
                        std::ostream& out, Origin origin, std::uint32_t hops) {
    auto lines = event_lines(own_id, sender, body, psyche, origin, hops);
    if (lines.empty())
        return Emitted::Nothing;
    return print_event_lines(out, lines) ? Emitted::Printed : Emitted::Failed;
}

}  // namespace common::events::event_line
