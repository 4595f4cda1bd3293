#pragma once
// The wire frame between perches: a 4-byte big-endian length, then that many
// bytes of UTF-8 text. The length's top bit marks a frame of zor's own (see
// Origin). One frame per connection; the listener answers with one ACK byte
// once the message is kept (printed or spooled), and only then. A sender that
// gets no ACK keeps the message itself (in the spool).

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
// The length proper: 25 bits, room for MAX_MESSAGE_BYTES itself.
inline constexpr std::uint32_t LENGTH_MASK = 0x01FFFFFFu;
// The bits between carry a reply's hop count (see Frame::hops). A reader of
// an older build refuses a frame with any of them set as too large, and its
// sender then spools the message instead.
inline constexpr int HOPS_SHIFT = 25;
inline constexpr std::uint32_t MAX_WIRE_HOPS = 0x3Fu;

// One received frame.
struct Frame {
    std::string payload;  // exactly as received (header line and final line feed included)
    Origin origin = Origin::Agent;
    // How many replies between agents led to this message: 0 for what a
    // person, a Self or zor sent; a Psyche's reply carries its message's + 1.
    std::uint32_t hops = 0;
    friend bool operator==(const Frame& f, std::string_view payload) { return f.payload == payload; }
};

// "{body}\n" for an empty sender, else "__REPLY_TO__:{sender}\n{body}\n".
std::string format_payload(std::string_view sender, std::string_view body);

// Writes the length word and the payload in one write; hops past
// MAX_WIRE_HOPS are written as MAX_WIRE_HOPS.
std::expected<void, IoError> write_message(Socket& stream, std::string_view sender, std::string_view body,
                                           Origin origin = Origin::Agent, std::uint32_t hops = 0);

std::expected<Frame, IoError> read_message(Socket& stream);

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
    // The frame once complete (its payload valid UTF-8); moves the payload out.
    std::expected<Frame, IoError> take();

private:
    char header_[4] = {};
    std::size_t header_len_ = 0;
    bool have_header_ = false;
    std::uint32_t length_ = 0;
    Origin origin_ = Origin::Agent;
    std::uint32_t hops_ = 0;
    std::string payload_;
    std::size_t pending_ = 0;  // bytes handed out by next_space, not yet committed
};

struct ParsedPayload {
    std::string sender;  // empty for an anonymous frame or a sender that is no valid id
    std::string body;    // the body as the sender gave it (the frame's final line feed removed)
    Origin origin = Origin::Agent;
    std::uint32_t hops = 0;
};

// Splits a received payload back into sender and body. A header whose sender
// is not a valid agent id is not trusted: the whole text is then the body of
// an anonymous message.
ParsedPayload parse_payload(std::string_view payload);
ParsedPayload parse_payload(const Frame& frame);

}  // namespace common::msg::protocol
