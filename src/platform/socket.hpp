#pragma once
// Small POSIX socket layer for loopback messaging: an owning socket with
// whole-buffer writes that never raise SIGPIPE and an optional deadline over
// its reads and writes, a loopback TCP listener, connect with a time limit,
// and the owner (uid) of a TCP peer socket.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::socket {

enum class IoErrorKind {
    UnexpectedEof,  // the stream ended before the bytes we needed
    InvalidData,    // bytes arrived but do not form what we expect
    TimedOut,       // a read or connect time limit ran out
    Os,             // any other system error (errno in `code`)
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Os;
    int code = 0;  // errno where one applies
    std::string message;
};

IoError os_error(int err);

// An IPv4 or IPv6 address with a port; the text form is "a.b.c.d:port" or "[v6]:port".
struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // first 4 used for IPv4, network order
    std::uint16_t port = 0;

    std::string to_string() const;
    bool is_loopback() const;  // 127.0.0.0/8, ::1, or ::ffff:127.x.y.z
    bool operator==(const SocketAddr&) const = default;
};

// Parses an address text without any name resolution.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// An owned socket (or any stream descriptor); closed on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), deadline_(o.deadline_) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();

    // Writes every byte (retrying short writes and EINTR); never raises SIGPIPE.
    std::expected<void, IoError> write_all(std::string_view data);
    // Reads what is there, up to `len`; 0 means end of stream. A read time-out
    // gives IoErrorKind::TimedOut.
    std::expected<std::size_t, IoError> read_some(char* buf, std::size_t len);

    std::expected<void, IoError> set_read_timeout(std::chrono::milliseconds timeout);
    // From now on write_all and read_some finish by `deadline` or fail with
    // IoErrorKind::TimedOut: one limit over a whole exchange, however the
    // peer trickles or stalls (a stopped reader fills the buffers and a
    // blocking write would wait for it forever).
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    void set_nodelay();
    // Makes close() reset the connection at once instead of a graceful shutdown.
    void set_abortive_close();
    // Waits until the stream is readable (data or end); false on time-out or error.
    bool wait_readable(int timeout_ms);
    // Whether the far end reset the connection (an abortive close); an
    // orderly end of stream is not a reset. Does not wait or consume data.
    bool was_reset() const;

    std::optional<SocketAddr> local_addr() const;

private:
    int fd_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A connected pair of stream sockets (AF_UNIX); tests feed frames through it.
std::expected<std::pair<Socket, Socket>, IoError> stream_pair();

// TCP connect with a time limit; the socket comes back blocking, with TCP_NODELAY.
std::expected<Socket, IoError> connect_with_timeout(const SocketAddr& addr,
                                                    std::chrono::milliseconds timeout);

struct Accepted {
    Socket socket;
    SocketAddr peer;
    SocketAddr local;
};

class TcpListener {
public:
    // Binds 127.0.0.1:<port> (0 lets the system choose) and listens.
    static std::expected<TcpListener, IoError> bind_loopback(std::uint16_t port = 0);

    std::expected<SocketAddr, IoError> local_addr() const;
    std::expected<Accepted, IoError> accept();
    // Accepts only a connection that is already queued; TimedOut when none is.
    std::expected<Accepted, IoError> accept_nowait();
    // The same, but the accepted socket is non-blocking: its reads and writes
    // that would block fail at once (IoErrorKind::TimedOut).
    std::expected<Accepted, IoError> accept_nonblocking();
    int fd() const { return sock_.fd(); }
    void close() { sock_.close(); }

private:
    Socket sock_;
};

// poll(2) on one descriptor for incoming data or connections.
bool poll_readable(int fd, int timeout_ms);

// One descriptor of a wait on several; `ready` tells afterwards whether it
// has data, a connection, an end of stream or an error to take.
struct PollItem {
    int fd = -1;
    bool ready = false;
};
// Waits up to `timeout_ms` until one of the descriptors is ready.
void poll_many(std::span<PollItem> items, int timeout_ms);

// The uid owning the TCP socket whose own address is `peer` and whose remote
// address is `local` (the other end of an accepted connection). Absent when no
// such socket is found, or when it is a time-wait remnant whose owner the
// system no longer knows.
std::optional<uid_t> tcp_peer_uid(const SocketAddr& local, const SocketAddr& peer);

// The uid owning the socket that listens on `addr`: the one a new connection
// to `addr` reaches, bound to that address or to the wildcard. Absent when no
// listener is found.
std::optional<uid_t> tcp_listener_uid(const SocketAddr& addr);

}  // namespace platform::socket
