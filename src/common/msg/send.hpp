#pragma once
// Sending a message to another agent: one frame over loopback TCP to the
// receiver's registered listener, or the receiver's spool when that road does
// not carry it. Every delivery returns its outcome (delivered live, queued,
// or lost with why) for the caller to report; nothing is printed here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/msg/protocol.hpp"

namespace common::msg::send {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// How long a sender waits for the listener's ACK, which comes once the
// message is printed or spooled there. A frame not answered in time is
// withdrawn (the connection is reset) and spooled instead. Longer than the
// listener's own deadline for a whole frame, so a frame it reads in time is
// answered in time.
inline constexpr std::chrono::milliseconds ACK_TIMEOUT{5000};

// Which road carried a message.
enum class Delivery { Live, Spooled };
// The road, or why neither road carried the message (it is lost).
using Outcome = std::expected<Delivery, std::string>;

// How long the live road may hold a sender before the message goes to the
// spool: the connect, then one deadline over the frame's write and the ACK.
struct Patience {
    std::chrono::milliseconds connect = CONNECT_TIMEOUT;
    std::chrono::milliseconds exchange = ACK_TIMEOUT;
};

// An agent's text: the receiver prints it as an escaped message, whatever it holds.
[[nodiscard]] Outcome deliver_body(std::string_view target, std::string_view sender, std::string_view body,
                                   Patience patience = {});
// The same without a sender: the receiver gets the body with no reply-to line.
[[nodiscard]] Outcome deliver_body_anonymous(std::string_view target, std::string_view body);
// Text of zor's own (an envelope it composed): the only road on which a typed
// envelope reaches the receiver unescaped. Never for text an agent supplied.
[[nodiscard]] Outcome deliver_own(std::string_view target, std::string_view sender, std::string_view text,
                                  Patience patience = {});
// A Psyche's reply, `hops` replies after what a person, a Self or zor sent:
// the count travels with it (frame and spool row) to the receiver's poll.
[[nodiscard]] Outcome deliver_reply(std::string_view target, std::string_view sender, std::string_view body,
                                    std::uint32_t hops);
[[nodiscard]] Outcome deliver_body_inner(std::string_view target, std::string_view sender, std::string_view body,
                                         protocol::Origin origin = protocol::Origin::Agent, Patience patience = {},
                                         std::uint32_t hops = 0);

// Whether the agent's perch holds an info.json.
bool perch_exists(std::string_view id);

}  // namespace common::msg::send
