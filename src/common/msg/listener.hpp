#pragma once
// A perch's loopback listener: bound to 127.0.0.1 on a port the system picks,
// registered in the agent registry, one frame per accepted connection, and on
// closing unregistered, its perch record marked "BUSY" and its backlog spooled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/types.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/sqlite.hpp"
#include "platform/socket.hpp"

namespace common::msg::listener {

inline constexpr std::chrono::milliseconds DEFAULT_POLL_TIMEOUT{500};
// Time an accepted connection gets to deliver its frame.
inline constexpr std::chrono::milliseconds READ_TIMEOUT{3000};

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

    // Waits for one connection until the deadline, but at most the poll
    // time-out, and returns its frame.
    std::optional<protocol::Frame> blocking_until(std::chrono::steady_clock::time_point deadline);
    // Accepts one connection (waiting for it) and reads its frame. A
    // connection from a socket of another user, a bad frame or a silent peer
    // gives nothing.
    std::optional<protocol::Frame> accept_one();

    // Leaves the registry row and info.json alone at closing.
    void release() { released_ = true; }

    const std::string& id() const { return id_; }
    platform::socket::SocketAddr address() const { return address_; }
    int fd() const { return sock_.fd(); }

private:
    PerchListener() = default;
    void close();
    std::optional<protocol::Frame> read_from(platform::socket::Accepted& conn);

    std::string id_;
    std::filesystem::path kivery_;
    std::filesystem::path info_path_;
    std::optional<std::uint32_t> poll_timeout_ms_;
    platform::socket::TcpListener sock_;
    platform::socket::SocketAddr address_;
    // Held open while bound so the registry's WAL index stays in place:
    // every sender's lookup then skips rebuilding it. Never used for queries.
    std::optional<sqlite::Connection> registry_pin_;
    bool released_ = false;
    bool open_ = false;
};

// poll on the listening socket; true when a connection is waiting.
bool poll_readable(int fd, std::int32_t timeout_ms);

// Reads info.json as a perch record, lets `change` edit it and replaces the
// file whole; a file that is missing or does not read is left alone.
void rewrite_info(const std::filesystem::path& info_path,
                  const std::function<void(common::core::types::InfoJson&)>& change);

// Rewrites info.json with its pid set to the text "BUSY"; a file that is
// missing or does not read as a perch record is left alone.
void mark_info_busy(const std::filesystem::path& info_path);

// Whether the connection's far end is a socket of this process's user.
bool peer_is_own_user(const platform::socket::Accepted& conn);

}  // namespace common::msg::listener
