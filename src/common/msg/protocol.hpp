#pragma once
// The wire frame between perches: a 4-byte big-endian length, then that many
// bytes of UTF-8 text. One frame per connection, nothing written back.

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

// "{body}\n" for an empty sender, else "__REPLY_TO__:{sender}\n{body}\n".
std::string format_payload(std::string_view sender, std::string_view body);

std::expected<void, IoError> write_message(Socket& stream, std::string_view sender, std::string_view body);

// The payload exactly as received (header line and final line feed included).
std::expected<std::string, IoError> read_message(Socket& stream);

struct ParsedPayload {
    std::string sender;  // empty for an anonymous frame or a sender that is no valid id
    std::string body;    // the body as the sender gave it (the frame's final line feed removed)
};

// Splits a received payload back into sender and body. A header whose sender
// is not a valid agent id is not trusted: the whole text is then the body of
// an anonymous message.
ParsedPayload parse_payload(std::string_view payload);

}  // namespace common::msg::protocol
