/*
 * Builds and parses the length-prefixed frames described in protocol.hpp. Senders turn sender and
 * body into one payload with format_payload and write it, header word included, in a single write.
 * Readers either block on one socket with read_message or feed a FrameReader chunk by chunk
 * through next_space, commit and take; read_message is itself that loop. The header word is split
 * into origin, hop count and length, the length is checked as soon as the header is whole, and the
 * payload must be valid UTF-8 before parse_payload splits it back into sender and body.
 */
#include "common/msg/protocol.hpp"

#include <utf8cpp/utf8.h>

#include <algorithm>

#include "common/core/id_validate.hpp"

namespace common::msg::protocol {

// Example: sender "bob" and body "hi" give "__REPLY_TO__:bob\nhi\n", and an empty sender gives
// "hi\n"; the reserve's 2 counts both line feeds.
std::string format_payload(std::string_view sender, std::string_view body) {
    std::string out;
    out.reserve(REPLY_TO_PREFIX.size() + sender.size() + body.size() + 2);
    if (!sender.empty()) {
        out.append(REPLY_TO_PREFIX);
        out.append(sender);
        out.push_back('\n');
    }
    out.append(body);
    out.push_back('\n');
    return out;
}

std::expected<void, IoError> write_message(Socket& stream, std::string_view sender, std::string_view body,
                                           Origin origin, std::uint32_t hops) {
    // The length word goes first in the same buffer: one write, so a reader
    // that refuses the word leaves the payload unread and resets the
    // connection, which its sender sees.
    std::string frame(4, '\0');
    frame.append(format_payload(sender, body));
    std::size_t size = frame.size() - 4;
    if (size > LENGTH_MASK)  // the length word cannot say it
        return std::unexpected(
            IoError{IoErrorKind::InvalidData, 0, "Message too large: " + std::to_string(size) + " bytes"});
    // The length sits in the low 25 bits, the hops clamped to 63 in bits 25 to 30, and the Zor bit
    // on top; a 10-byte Zor payload with 2 hops gives 0x8400000A.
    auto n = static_cast<std::uint32_t>(size) | (origin == Origin::Zor ? ZOR_FRAME_BIT : 0u) |
             (std::min(hops, MAX_WIRE_HOPS) << HOPS_SHIFT);
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    return stream.write_all(frame);
}

namespace {

IoError unexpected_eof() { return IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"}; }

}  // namespace

std::span<char> FrameReader::next_space(std::size_t max) {
    // Until the four header bytes are in, the space offered is what remains of the header,
    // whatever `max` is; only after that does the payload grow.
    pending_ = 0;
    if (!have_header_)
        return {header_ + header_len_, 4 - header_len_};
    std::size_t have = payload_.size();
    std::size_t chunk = std::min<std::size_t>(length_ - have, max);
    // Grown only as bytes arrive: an announced length costs nothing by itself.
    payload_.resize(have + chunk);
    pending_ = chunk;
    return {payload_.data() + have, chunk};
}

std::expected<void, IoError> FrameReader::commit(std::size_t n) {
    if (have_header_) {
        // Gives back the part of the growth that was not filled: with length 100 and 40 bytes
        // held, 60 are offered, and a read of 25 leaves 65.
        payload_.resize(payload_.size() - pending_ + n);
        pending_ = 0;
        return {};
    }
    header_len_ += n;
    if (header_len_ < 4)
        return {};
    std::uint32_t word = (static_cast<std::uint32_t>(static_cast<unsigned char>(header_[0])) << 24) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(header_[1])) << 16) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(header_[2])) << 8) |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(header_[3]));
    origin_ = (word & ZOR_FRAME_BIT) ? Origin::Zor : Origin::Agent;
    hops_ = (word >> HOPS_SHIFT) & MAX_WIRE_HOPS;
    length_ = word & LENGTH_MASK;
    // LENGTH_MASK could express nearly 32 MiB, but anything over MAX_MESSAGE_BYTES is refused
    // here, before a payload byte is buffered; a length of 0 makes the frame complete at once.
    if (length_ > MAX_MESSAGE_BYTES)
        return std::unexpected(
            IoError{IoErrorKind::InvalidData, 0, "Message too large: " + std::to_string(length_) + " bytes"});
    have_header_ = true;
    return {};
}

std::expected<Frame, IoError> FrameReader::take() {
    if (!complete())
        return std::unexpected(unexpected_eof());
    auto bad = utf8::find_invalid(payload_.begin(), payload_.end());
    if (bad != payload_.end())
        return std::unexpected(IoError{IoErrorKind::InvalidData, 0,
                                       "invalid utf-8 sequence from index " +
                                           std::to_string(bad - payload_.begin())});
    return Frame{std::move(payload_), origin_, hops_};
}

std::expected<Frame, IoError> read_message(Socket& stream) {
    FrameReader frame;
    while (!frame.complete()) {
        auto space = frame.next_space(4 * 1024 * 1024);
        auto n = stream.read_some(space.data(), space.size());
        if (!n)
            return std::unexpected(n.error());
        // A zero-byte read before the frame is whole means the peer closed early.
        if (*n == 0)
            return std::unexpected(unexpected_eof());
        if (auto r = frame.commit(*n); !r)
            return std::unexpected(r.error());
    }
    return frame.take();
}

ParsedPayload parse_payload(std::string_view payload) {
    // Only the one final line feed that format_payload adds is removed.
    if (payload.ends_with('\n'))
        payload.remove_suffix(1);
    if (payload.starts_with(REPLY_TO_PREFIX)) {
        auto rest = payload.substr(REPLY_TO_PREFIX.size());
        auto nl = rest.find('\n');
        auto sender = rest.substr(0, nl);
        // "__REPLY_TO__:bob\nhi" gives sender "bob" and body "hi"; a prefix with no line feed
        // after it, or an invalid id, falls through, and the whole text, prefix included, becomes
        // an anonymous body.
        if (nl != std::string_view::npos && common::core::id_validate::validate_id(sender))
            return {std::string(sender), std::string(rest.substr(nl + 1))};
    }
    return {"", std::string(payload)};
}

// Same split, carrying over the origin and hop count decoded from the frame's header word.
ParsedPayload parse_payload(const Frame& frame) {
    auto parsed = parse_payload(std::string_view(frame.payload));
    parsed.origin = frame.origin;
    parsed.hops = frame.hops;
    return parsed;
}

}  // namespace common::msg::protocol
