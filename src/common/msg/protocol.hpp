#pragma once
// The wire frame between perches: a 4-byte big-endian length, then that many
// bytes of UTF-8 text. One frame per connection, nothing written back. The
// length's top bit marks a frame of zor's own (see Origin).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace common::msg::protocol {

using platform::socket::IoError;
using platform::socket::IoErrorKind;
using platform::socket::Socket;

inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

// Whose text a message is. An agent's text (all that `zor send` carries) is
// always printed as an escaped message; only zor's own deliveries (envelopes,
// alarms) may pass on unescaped. The origin travels beside the text, never in
// it: in the frame's length word and in the spool row, which only the sending
// code sets, so no message text can claim it.
enum class Origin { Agent, Zor };

// Set in the length word of a frame of zor's own. Lengths stop at 16 MiB, so
// the bit is free; a reader of an older build refuses such a frame as too
// large, and its sender then spools the message instead.
inline constexpr std::uint32_t ZOR_FRAME_BIT = 0x80000000u;

// One received frame.
struct Frame {
    std::string payload;  // exactly as received (header line and final line feed included)
    Origin origin = Origin::Agent;
    friend bool operator==(const Frame& f, std::string_view payload) { return f.payload == payload; }
};

// "{body}\n" for an empty sender, else "__REPLY_TO__:{sender}\n{body}\n".
std::string format_payload(std::string_view sender, std::string_view body);

// Writes the length word and the payload in one write.
std::expected<void, IoError> write_message(Socket& stream, std::string_view sender, std::string_view body,
                                           Origin origin = Origin::Agent);

std::expected<Frame, IoError> read_message(Socket& stream);

struct ParsedPayload {
    std::string sender;  // empty for an anonymous frame or a sender that is no valid id
    std::string body;    // the body as the sender gave it (the frame's final line feed removed)
    Origin origin = Origin::Agent;
};

// Splits a received payload back into sender and body. A header whose sender
// is not a valid agent id is not trusted: the whole text is then the body of
// an anonymous message.
ParsedPayload parse_payload(std::string_view payload);
ParsedPayload parse_payload(const Frame& frame);

}  // namespace common::msg::protocol
