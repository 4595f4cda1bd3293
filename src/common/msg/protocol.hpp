#pragma once
// The wire frame between perches: a 4-byte big-endian length, then that many
// bytes of UTF-8 text. One frame per connection; the listener answers with
// one ACK byte once the message is kept (printed or spooled), and only then.
// A sender that gets no ACK keeps the message itself (in the spool).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace common::msg::protocol {

using platform::socket::IoError;
using platform::socket::IoErrorKind;
using platform::socket::Socket;

inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";
// The listener's answer: the frame is kept and the sender may forget it.
inline constexpr char ACK = '\x06';

// "{body}\n" for an empty sender, else "__REPLY_TO__:{sender}\n{body}\n".
std::string format_payload(std::string_view sender, std::string_view body);

std::expected<void, IoError> write_message(Socket& stream, std::string_view sender, std::string_view body);

// The payload exactly as received (header line and final line feed included).
std::expected<std::string, IoError> read_message(Socket& stream);

// A frame assembled from bytes as they arrive, for readers that serve several
// connections at once. The checks are read_message's: the length limit as
// soon as the header is in, strict UTF-8 once the payload is.
class FrameReader {
public:
    // Room for the next read: a view into the buffer, at most `max` bytes.
    std::span<char> next_space(std::size_t max = 64 * 1024);
    // Takes `n` bytes just read into next_space(); an error once the frame
    // cannot be valid.
    std::expected<void, IoError> commit(std::size_t n);
    bool complete() const { return have_header_ && payload_.size() == length_; }
    // The payload of a complete frame (valid UTF-8); moves it out.
    std::expected<std::string, IoError> take();

private:
    char header_[4] = {};
    std::size_t header_len_ = 0;
    bool have_header_ = false;
    std::uint32_t length_ = 0;
    std::string payload_;
    std::size_t pending_ = 0;  // bytes handed out by next_space, not yet committed
};

struct ParsedPayload {
    std::string sender;  // empty for an anonymous frame or a sender that is no valid id
    std::string body;    // the body as the sender gave it (the frame's final line feed removed)
};

// Splits a received payload back into sender and body. A header whose sender
// is not a valid agent id is not trusted: the whole text is then the body of
// an anonymous message.
ParsedPayload parse_payload(std::string_view payload);

}  // namespace common::msg::protocol
