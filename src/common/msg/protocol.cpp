#include "common/msg/protocol.hpp"

#include <utf8cpp/utf8.h>

#include <algorithm>

#include "common/core/id_validate.hpp"

namespace common::msg::protocol {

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
                                           Origin origin) {
    // The length word goes first in the same buffer: one write, so a reader
    // that refuses the word leaves the payload unread and resets the
    // connection, which its sender sees.
    std::string frame(4, '\0');
    frame.append(format_payload(sender, body));
    std::size_t size = frame.size() - 4;
    if (size >= ZOR_FRAME_BIT)  // the length word cannot say it
        return std::unexpected(
            IoError{IoErrorKind::InvalidData, 0, "Message too large: " + std::to_string(size) + " bytes"});
    auto n = static_cast<std::uint32_t>(size) | (origin == Origin::Zor ? ZOR_FRAME_BIT : 0u);
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    return stream.write_all(frame);
}

namespace {

IoError unexpected_eof() { return IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"}; }

// Appends exactly `n` bytes to `out`, growing it only as bytes arrive.
std::expected<void, IoError> read_exact(Socket& stream, std::string& out, std::size_t n) {
    std::size_t want = out.size() + n;
    std::size_t step = 64 * 1024;
    while (out.size() < want) {
        std::size_t have = out.size();
        std::size_t chunk = std::min(want - have, step);
        out.resize(have + chunk);
        auto r = stream.read_some(out.data() + have, chunk);
        if (!r) {
            out.resize(have);
            return std::unexpected(r.error());
        }
        out.resize(have + *r);
        if (*r == 0)
            return std::unexpected(unexpected_eof());
        if (*r == chunk && step < 4 * 1024 * 1024)
            step *= 2;
    }
    return {};
}

}  // namespace

std::expected<Frame, IoError> read_message(Socket& stream) {
    std::string header;
    if (auto r = read_exact(stream, header, 4); !r)
        return std::unexpected(r.error());
    std::uint32_t word = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
    const Origin origin = (word & ZOR_FRAME_BIT) ? Origin::Zor : Origin::Agent;
    const std::uint32_t len = word & ~ZOR_FRAME_BIT;
    if (len > MAX_MESSAGE_BYTES)
        return std::unexpected(
            IoError{IoErrorKind::InvalidData, 0, "Message too large: " + std::to_string(len) + " bytes"});
    std::string payload;
    if (auto r = read_exact(stream, payload, len); !r)
        return std::unexpected(r.error());
    auto bad = utf8::find_invalid(payload.begin(), payload.end());
    if (bad != payload.end())
        return std::unexpected(IoError{IoErrorKind::InvalidData, 0,
                                       "invalid utf-8 sequence from index " +
                                           std::to_string(bad - payload.begin())});
    return Frame{std::move(payload), origin};
}

ParsedPayload parse_payload(std::string_view payload) {
    if (payload.ends_with('\n'))
        payload.remove_suffix(1);
    if (payload.starts_with(REPLY_TO_PREFIX)) {
        auto rest = payload.substr(REPLY_TO_PREFIX.size());
        auto nl = rest.find('\n');
        auto sender = rest.substr(0, nl);
        if (nl != std::string_view::npos && common::core::id_validate::validate_id(sender))
            return {std::string(sender), std::string(rest.substr(nl + 1))};
    }
    return {"", std::string(payload)};
}

ParsedPayload parse_payload(const Frame& frame) {
    auto parsed = parse_payload(std::string_view(frame.payload));
    parsed.origin = frame.origin;
    return parsed;
}

}  // namespace common::msg::protocol
