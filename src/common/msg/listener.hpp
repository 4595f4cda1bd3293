#pragma once
// A perch's loopback listener: bound to 127.0.0.1 on a port the system picks,
// registered in the agent registry, one frame per accepted connection, and on
// closing unregistered, its perch record marked "BUSY" and the frames already
// read kept in its spool. Connections are read side by side, each with one deadline for
// its whole frame, so a slow or silent one never holds up the others.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/perch_record.hpp"
#include "common/core/records.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/sqlite.hpp"
#include "platform/socket.hpp"

namespace common::msg::listener {

inline constexpr std::chrono::milliseconds DEFAULT_POLL_TIMEOUT{500};
// Time an accepted connection gets to deliver its whole frame.
inline constexpr std::chrono::milliseconds FRAME_DEADLINE{3000};
// Connections read at once; beyond it the oldest is let go (its sender spools).
inline constexpr std::size_t MAX_INCOMING = 256;

// One frame taken off its connection, the sender still waiting for the
// answer. ack() answers it: call it only once the message is kept (printed
// and flushed, or spooled). A frame dropped without ack() resets the
// connection, and the sender spools the message itself.
class UnackedFrame {
public:
    UnackedFrame(protocol::Frame frame, platform::socket::Socket conn);
    UnackedFrame(UnackedFrame&&) noexcept = default;
    UnackedFrame& operator=(UnackedFrame&&) noexcept = default;
    ~UnackedFrame();

    const protocol::Frame& frame() const { return frame_; }
    const std::string& payload() const { return frame_.payload; }
    void ack();
    // Whether the sender gave up waiting and reset the connection (it then
    // spooled the message itself).
    bool withdrawn() const { return conn_.was_reset(); }

private:
    protocol::Frame frame_;
    platform::socket::Socket conn_;
};

class PerchListener {
public:
    // Binds, registers and returns the listener, or one of the error texts
    // "Failed to bind TCP listener: ...", "Failed to get local address: ...",
    // "Failed to register address: ...".
    static std::expected<PerchListener, std::string> bind(
        std::string_view id, std::optional<std::chrono::milliseconds> poll_timeout = std::nullopt);

    PerchListener(PerchListener&& o) noexcept;
    PerchListener& operator=(PerchListener&&) = delete;
    PerchListener(const PerchListener&) = delete;
    PerchListener& operator=(const PerchListener&) = delete;
    ~PerchListener();

    // Waits for the next whole frame until the deadline, but at most the poll
    // time-out: until a connection comes (poll_readable), then accept_one for
    // what is left of the wait. Connections already being read are read on.
    std::optional<UnackedFrame> blocking_until(std::chrono::steady_clock::time_point deadline);

    // Takes the next whole frame, waiting at most `limit`: the connections
    // waiting are accepted and read side by side, each within FRAME_DEADLINE
    // for its whole frame. Connections from another user's socket, bad
    // frames, frames not whole in time and frames their sender withdrew are
    // let go on the way; a connection still sending when `limit` ends is read
    // on by the next call.
    std::optional<UnackedFrame> accept_one(std::chrono::milliseconds limit = FRAME_DEADLINE);

    // Leaves the registry row and info.json alone at closing.
    void release() { released_ = true; }
    // Leaves info.json alone at closing, for a listener whose perch never
    // became its own (its setup failed): only its own row goes.
    void leave_record() { leave_record_ = true; }

    const std::string& id() const { return id_; }
    platform::socket::SocketAddr address() const { return address_; }
    int fd() const { return sock_.fd(); }

private:
    struct Incoming {
        platform::socket::Socket socket;
        protocol::FrameReader frame;
        std::chrono::steady_clock::time_point deadline;
    };

    PerchListener() = default;
    void close();
    // Takes our own registry row off and marks the record "BUSY".
    void unregister_and_mark_busy();
    std::optional<UnackedFrame> next_frame(std::chrono::steady_clock::time_point until);
    // Takes every queued connection and reads what each has sent so far.
    void take_connections();
    // Reads what `in` has sent; false once it is done with (whole or bad).
    bool read_some(Incoming& in);

    std::string id_;
    std::filesystem::path kivery_;
    std::filesystem::path info_path_;
    std::optional<std::uint32_t> poll_timeout_ms_;
    platform::socket::TcpListener sock_;
    platform::socket::SocketAddr address_;
    // Held open while bound so the registry's WAL index stays in place:
    // every sender's lookup then skips rebuilding it. Never used for queries.
    std::optional<sqlite::Connection> registry_pin_;
    std::vector<Incoming> incoming_;   // oldest first
    std::vector<UnackedFrame> whole_;  // read in full, not yet handed out; oldest first
    bool released_ = false;
    bool leave_record_ = false;
    bool open_ = false;
};

// poll on the listening socket; true when a connection is waiting.
bool poll_readable(int fd, std::int32_t timeout_ms);

// Rewrites info.json with its pid set to the text "BUSY", under the perch's
// lock; a file that is missing or does not read as a perch record is left
// alone. The error says why it was not written.
std::expected<common::core::perch_record::Changed, std::string> mark_info_busy(
    const std::filesystem::path& info_path);
// As above, by a holder of the perch's lock.
std::expected<common::core::perch_record::Changed, std::string> mark_info_busy(
    const common::core::lock::FileLock& held, const std::filesystem::path& info_path);

// Whether the connection's far end is a socket of this process's user.
bool peer_is_own_user(const platform::socket::Accepted& conn);

}  // namespace common::msg::listener
