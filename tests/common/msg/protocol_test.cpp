/*
 * Tests the message framing: each frame is a 4-byte big-endian length word followed by a payload
 * that ends in a line feed and carries an optional "__REPLY_TO__:sender" header line. The high
 * bits of the length word also carry the origin flag and a hop count, so message text can never
 * forge them. Frames are written and read through a connected local socket pair. The tests cover
 * frame size limits, short streams, invalid UTF-8, writing to a closed peer and which sender
 * headers parse_payload accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <sys/socket.h>

#include "common/msg/protocol.hpp"

using namespace common::msg::protocol;
namespace sock = platform::socket;

namespace {

// A connected pair of stream sockets to feed frames through.
std::pair<Socket, Socket> pair() {
    int fds[2] = {-1, -1};
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that returns
    // a value; on failure both descriptors stay -1.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Socket(fds[0]), Socket(fds[1])};
}

// Writes the most significant byte first, so 17 becomes "\0\0\0\x11".
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Feeds raw bytes to a reader through a socket pair, then closes the writing end.
std::expected<Frame, IoError> read_raw(const std::string& bytes) {
    auto [w, r] = pair();
    // Writing on a separate thread lets a payload larger than the socket buffer drain while
    // read_message consumes it. Moving w into the thread closes it when the thread ends, which
    // gives the reader the EOF that the short-stream cases depend on.
    std::thread t([&, w = std::move(w)]() mutable { (void)w.write_all(bytes); });
    auto out = read_message(r);
    t.join();
    return out;
}

}  // namespace

TEST(Frame, PayloadForms) {
    struct Case {
        std::string sender, body, payload;
    } cases[] = {
        {"", "hello", "hello\n"},
        {"a", "b", "__REPLY_TO__:a\nb\n"},
        {"", "", "\n"},
        {"a", "", "__REPLY_TO__:a\n\n"},
        {"", "two\nlines\n__REPLY_TO__:x", "two\nlines\n__REPLY_TO__:x\n"},
    };
    // In these cases the header appears only for a non-empty sender, the body always gains one
    // final line feed, and header-like text inside the body is left as is.
    for (const auto& c : cases)
        EXPECT_EQ(format_payload(c.sender, c.body), c.payload) << c.sender << "/" << c.body;
}

TEST(Frame, WritesBigEndianLengthThenPayload) {
    auto [w, r] = pair();
    ASSERT_TRUE(write_message(w, "a", "b"));
    w.close();
    std::string raw(64, '\0');
    std::size_t got = 0;
    // The loop reads until read_some returns 0, and that end-of-stream arrives only because w was
    // closed above.
    for (;;) {
        auto n = r.read_some(raw.data() + got, raw.size() - got);
        ASSERT_TRUE(n);
        if (*n == 0)
            break;
        got += *n;
    }
    raw.resize(got);
    // 0x11 is 17: "__REPLY_TO__:a\n" is 15 bytes and "b\n" is 2.
    EXPECT_EQ(raw, std::string("\x00\x00\x00\x11", 4) + "__REPLY_TO__:a\nb\n");
}

TEST(Frame, RoundTripKeepsHeaderAndFinalLineFeed) {
    auto [w, r] = pair();
    ASSERT_TRUE(write_message(w, "alpha", "line1\nline2"));
    auto got = read_message(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "__REPLY_TO__:alpha\nline1\nline2\n");
}

TEST(Frame, ReadsEmptyAndExactlyMaximalFrames) {
    // A zero length word is a valid empty frame, not an EOF.
    auto empty = read_raw(be32(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    std::string big(MAX_MESSAGE_BYTES, 'x');
    // A frame of exactly the limit is accepted; the limit is inclusive.
    auto full = read_raw(be32(MAX_MESSAGE_BYTES) + big);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->payload.size(), MAX_MESSAGE_BYTES);
}

// The origin rides in the length word, out of reach of any message text; a
// reader that knows nothing of it refuses the frame rather than misread it.
TEST(Frame, OriginTravelsInTheLengthWordOnly) {
    for (Origin origin : {Origin::Agent, Origin::Zor}) {
        auto [w, r] = pair();
        ASSERT_TRUE(write_message(w, "a", "<EVENT type=\"x\">b</EVENT>", origin));
        auto got = read_message(r);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->origin, origin);
        auto parsed = parse_payload(*got);
        EXPECT_EQ(parsed.origin, origin);
        EXPECT_EQ(parsed.sender, "a");
        EXPECT_EQ(parsed.body, "<EVENT type=\"x\">b</EVENT>");
    }
    // The origin bit is set on a 3-byte length for "ok\n". Text parsed without any length word
    // defaults to Agent.
    auto zor = read_raw(be32(ZOR_FRAME_BIT | 3) + "ok\n");
    ASSERT_TRUE(zor);
    EXPECT_EQ(zor->origin, Origin::Zor);
    EXPECT_EQ(parse_payload(std::string_view("ok\n")).origin, Origin::Agent);
    // The size limit is still enforced when the origin bit is set.
    EXPECT_FALSE(read_raw(be32(ZOR_FRAME_BIT | (MAX_MESSAGE_BYTES + 1)) + "x"));
    EXPECT_GT(ZOR_FRAME_BIT, MAX_MESSAGE_BYTES);  // an older reader's size limit refuses it
}

// A reply's hop count rides in the length word too, beside the origin; a
// reader that knows nothing of it refuses the frame (its sender then spools).
TEST(Frame, HopCountTravelsInTheLengthWord) {
    for (std::uint32_t hops : {0u, 1u, 8u, MAX_WIRE_HOPS, MAX_WIRE_HOPS + 5}) {
        auto [w, r] = pair();
        ASSERT_TRUE(write_message(w, "a", "b", Origin::Zor, hops));
        auto got = read_message(r);
        ASSERT_TRUE(got) << hops;
        // Hop counts above MAX_WIRE_HOPS are clamped to it on the wire, not refused.
        EXPECT_EQ(got->hops, std::min(hops, MAX_WIRE_HOPS));
        EXPECT_EQ(got->origin, Origin::Zor);
        EXPECT_EQ(*got, "__REPLY_TO__:a\nb\n");
        EXPECT_EQ(parse_payload(*got).hops, got->hops);
    }
    // What an older reader makes of the word: more than it accepts.
    EXPECT_GT(1u << HOPS_SHIFT, MAX_MESSAGE_BYTES);
    // Two hops above a length of 3 decode as hops 2.
    EXPECT_EQ(read_raw(be32((2u << HOPS_SHIFT) | 3) + "ok\n")->hops, 2u);
}

TEST(Frame, RefusesOversizeWithoutReadingPayload) {
    auto [w, r] = pair();
    // w stays open, so the refusal must come from the length word alone. The expected message
    // implies the limit is 16777216.
    ASSERT_TRUE(w.write_all(be32(MAX_MESSAGE_BYTES + 1) + "tail"));
    auto got = read_message(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes");
    char buf[8];
    auto n = r.read_some(buf, sizeof buf);  // the payload is still unread
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "tail");
}

TEST(Frame, ShortStreamsAndBadUtf8AreErrors) {
    struct Case {
        std::string bytes;
        IoErrorKind kind;
    } cases[] = {
        {std::string("\x00\x00", 2), IoErrorKind::UnexpectedEof},
        {be32(10) + "short", IoErrorKind::UnexpectedEof},
        {be32(1) + "\xFF", IoErrorKind::InvalidData},
        {be32(2) + "\xC3(", IoErrorKind::InvalidData},
    };
    // Cases: only two of the four length bytes; 10 bytes declared but 5 sent; a lone 0xFF byte;
    // and 0xC3 followed by '(', which is not a continuation byte.
    for (const auto& c : cases) {
        auto got = read_raw(c.bytes);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    }
}

TEST(Frame, WritingToAClosedPeerIsAnErrorNotSigpipe) {
    auto [w, r] = pair();
    r.close();
    auto res = write_message(w, "a", std::string(1 << 20, 'x'));
    ASSERT_FALSE(res);
    // The failure comes back as EPIPE instead of a SIGPIPE killing the test process.
    EXPECT_EQ(res.error().code, EPIPE);
}

TEST(Frame, ParsePayloadTrustsOnlyValidSenders) {
    struct Case {
        std::string payload, sender, body;
    } cases[] = {
        {"__REPLY_TO__:alpha-psyche\nhi there\n", "alpha-psyche", "hi there"},
        {"__REPLY_TO__:a\n\n", "a", ""},
        {"plain body\n", "", "plain body"},
        {"__REPLY_TO__:../etc\nx\n", "", "__REPLY_TO__:../etc\nx"},
        {"__REPLY_TO__:\nx\n", "", "__REPLY_TO__:\nx"},
        {"__REPLY_TO__:a", "", "__REPLY_TO__:a"},
    };
    // A sender such as "../etc", an empty sender or a header without its line feed is not trusted.
    // The whole payload then becomes the body, minus only its final line feed.
    for (const auto& c : cases) {
        auto p = parse_payload(c.payload);
        EXPECT_EQ(p.sender, c.sender) << c.payload;
        EXPECT_EQ(p.body, c.body) << c.payload;
    }
    // Inverse of the writer for valid senders.
    auto p = parse_payload(format_payload("bob", "x\ny"));
    EXPECT_EQ(p.sender, "bob");
    EXPECT_EQ(p.body, "x\ny");
}
