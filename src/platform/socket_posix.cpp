/*
 * Implements the loopback socket layer on Linux. SocketAddr is turned into and back from
 * sockaddr_storage for each bind, connect and accept. A Socket with a deadline pairs a poll that
 * ends at the deadline with non-blocking send and recv, so no single call outlives it; without one
 * it blocks as usual. TcpListener accepts through one accept4 loop whose flags choose blocking or
 * non-blocking sockets. The owner of a TCP socket is looked up through netlink sock_diag first,
 * then by scanning /proc/net/tcp and tcp6 when the kernel gives no answer.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::socket {

// EAGAIN, EWOULDBLOCK and ETIMEDOUT all become TimedOut, so an SO_RCVTIMEO expiry, a passed
// deadline and accept_nowait's empty queue are reported alike; the message is strerror's text.
IoError os_error(int err) {
    IoErrorKind kind = IoErrorKind::Os;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
        kind = IoErrorKind::TimedOut;
    return IoError{kind, err, std::strerror(err)};
}

namespace {

// The storage starts zeroed, so IPv6 flow info and scope id are 0; `len` receives the size of the
// family's own struct, which bind and connect must be given instead of the storage size.
sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len) {
    sockaddr_storage ss{};
    if (a.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        std::memcpy(&s6->sin6_addr, a.bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(a.port);
        std::memcpy(&s4->sin_addr, a.bytes.data(), 4);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

// Any family other than IPv4 or IPv6 (an AF_UNIX socket from stream_pair, say) gives no address.
std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& ss) {
    SocketAddr a;
    if (ss.ss_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(a.bytes.data(), &s4->sin_addr, 4);
        a.port = ntohs(s4->sin_port);
        return a;
    }
    if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &s6->sin6_addr, 16);
        a.port = ntohs(s6->sin6_port);
        return a;
    }
    return std::nullopt;
}

// `fn` has getsockname's shape; on failure errno stays as the call left it, which
// TcpListener::local_addr reports.
template <typename F>
std::optional<SocketAddr> query_addr(int fd, F fn) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fn(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    return from_sockaddr(ss);
}

// An IPv4-mapped IPv6 address is ten zero bytes, then ff ff, then the IPv4 address in bytes 12 to
// 15.
bool is_mapped_v4(const SocketAddr& a) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.v6 && std::memcmp(a.bytes.data(), prefix, 12) == 0;
}

}  // namespace

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port)
              : std::string(buf) + ":" + std::to_string(port);
}

bool SocketAddr::is_loopback() const {
    if (!v6)
        return bytes[0] == 127;
    if (is_mapped_v4(*this))
        return bytes[12] == 127;
    static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == one;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    SocketAddr a;
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        a.v6 = true;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    if (port_text.empty() || port_text.front() == '+')
        return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    if (::inet_pton(a.v6 ? AF_INET6 : AF_INET, host.c_str(), a.bytes.data()) != 1)
        return std::nullopt;
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

// The own descriptor is closed before taking the other's; the self-check keeps `s = std::move(s)`
// from closing the socket it keeps. The deadline moves along with the descriptor.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        deadline_ = o.deadline_;
    }
    return *this;
}

namespace {

// Waits until `fd` is ready for `events` (or has an error to report) before
// `deadline`; false once the deadline has passed.
bool ready_before(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounding up means 0.4 ms left polls for 1 ms rather than 0, so the loop waits instead of
        // spinning; the cap keeps the count inside poll's int.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        // Readiness is not checked further: POLLERR or POLLHUP also returns true, so the send or
        // recv that follows reports that state.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true;  // the call that follows reports the error
    }
}

}  // namespace

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// MSG_NOSIGNAL turns a write to a vanished reader into an EPIPE error instead of a signal. Empty
// data succeeds without any send. With a deadline, MSG_DONTWAIT keeps each send from blocking, and
// an EAGAIN after a poll that woke up loops back to wait again.
std::expected<void, IoError> Socket::write_all(std::string_view data) {
    // With a deadline each send takes only what fits now, and the wait for
    // room is a poll that ends with the deadline.
    const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
    while (!data.empty()) {
        if (deadline_ && !ready_before(fd_, POLLOUT, *deadline_))
            return std::unexpected(os_error(ETIMEDOUT));
        ssize_t n = ::send(fd_, data.data(), data.size(), flags);
        if (n < 0) {
            if (errno == EINTR || (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            return std::unexpected(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Without a deadline recv blocks, and an SO_RCVTIMEO expiry comes back as EAGAIN, which os_error
// reports as TimedOut. With one, EAGAIN after readiness is retried until the deadline passes. A
// return of 0 is end of stream.
std::expected<std::size_t, IoError> Socket::read_some(char* buf, std::size_t len) {
    const int flags = deadline_ ? MSG_DONTWAIT : 0;
    for (;;) {
        if (deadline_ && !ready_before(fd_, POLLIN, *deadline_))
            return std::unexpected(os_error(ETIMEDOUT));
        ssize_t n = ::recv(fd_, buf, len, flags);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR && !(deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return std::unexpected(os_error(errno));
    }
}

std::expected<void, IoError> Socket::set_read_timeout(std::chrono::milliseconds timeout) {
    // For example 1500 ms becomes 1 s and 500000 µs; a zero timeval makes reads block without
    // limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

void Socket::set_nodelay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::set_abortive_close() {
    // Linger on with a zero time: close() sends a reset and drops unsent data rather than
    // finishing the stream.
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

bool Socket::wait_readable(int timeout_ms) { return poll_readable(fd_, timeout_ms); }

bool Socket::was_reset() const {
    // Peeking one byte without waiting leaves any data in place. Pending data, an orderly end (n
    // == 0) or EAGAIN all answer false; only ECONNRESET or EPIPE answers true.
    char b;
    ssize_t n;
    do {
        n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 && (errno == ECONNRESET || errno == EPIPE);
}

std::optional<SocketAddr> Socket::local_addr() const { return query_addr(fd_, ::getsockname); }

std::expected<std::pair<Socket, Socket>, IoError> stream_pair() {
    int fds[2];
    // Both ends are close-on-exec; their local_addr() is empty, as from_sockaddr knows only IP
    // families.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(os_error(errno));
    return std::pair<Socket, Socket>{Socket(fds[0]), Socket(fds[1])};
}

std::expected<Socket, IoError> connect_with_timeout(const SocketAddr& addr,
                                                    std::chrono::milliseconds timeout) {
    // On every early return the Socket's destructor closes the descriptor.
    Socket s(::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
        return std::unexpected(os_error(errno));
    // A blocking connect honours the send time-out as its limit (EINPROGRESS
    // when it runs out); the limit is lifted again once connected.
    timeval tv{};
    // For example 2500 ms becomes 2 s and 500000 µs for SO_SNDTIMEO.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(os_error(errno));
    socklen_t len = 0;
    auto ss = to_sockaddr(addr, len);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return std::unexpected(os_error(errno == EINPROGRESS ? ETIMEDOUT : errno));
    // A zero timeval removes the send limit, so later writes block as usual unless a deadline is
    // set; this call's result is not checked.
    timeval none{};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    s.set_nodelay();
    return s;
}

std::expected<TcpListener, IoError> TcpListener::bind_loopback(std::uint16_t port) {
    TcpListener l;
    l.sock_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.sock_.valid())
        return std::unexpected(os_error(errno));
    SocketAddr a;
    a.bytes[0] = 127;
    a.bytes[3] = 1;
    a.port = port;
    socklen_t len = 0;
    auto ss = to_sockaddr(a, len);
    if (::bind(l.sock_.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.sock_.fd(), SOMAXCONN) != 0)
        return std::unexpected(os_error(errno));
    return l;
}

std::expected<SocketAddr, IoError> TcpListener::local_addr() const {
    auto a = sock_.local_addr();
    // errno is the one getsockname left; EINVAL stands in when errno is 0.
    if (!a)
        return std::unexpected(os_error(errno ? errno : EINVAL));
    return *a;
}

namespace {

// accept4 always adds close-on-exec, and `flags` may add SOCK_NONBLOCK. EINTR retries. A
// connection whose peer or local address can't be converted is closed by `acc`'s destructor and
// reported as EINVAL.
std::expected<Accepted, IoError> accept_on(int fd, int flags) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | flags);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        Accepted acc{Socket(c), {}, {}};
        auto peer = from_sockaddr(ss);
        auto local = acc.socket.local_addr();
        if (!peer || !local)
            return std::unexpected(os_error(EINVAL));
        acc.peer = *peer;
        acc.local = *local;
        return acc;
    }
}

}  // namespace

std::expected<Accepted, IoError> TcpListener::accept() { return accept_on(sock_.fd(), 0); }

std::expected<Accepted, IoError> TcpListener::accept_nowait() {
    // A zero-time poll checks the queue first; an empty one gives EAGAIN, which os_error reports
    // as TimedOut, so the accept that follows finds a queued connection.
    if (!poll_readable(sock_.fd(), 0))
        return std::unexpected(os_error(EAGAIN));
    return accept_on(sock_.fd(), 0);
}

std::expected<Accepted, IoError> TcpListener::accept_nonblocking() {
    if (!poll_readable(sock_.fd(), 0))
        return std::unexpected(os_error(EAGAIN));
    return accept_on(sock_.fd(), SOCK_NONBLOCK);
}

// A negative timeout polls without waiting instead of poll's endless wait. Only POLLIN counts, so
// a hangup or error without it reads as not ready.
bool poll_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN);
}

// Each item keeps its index in the pollfd vector. Ready also covers hangup and error, so the
// caller takes the end or error with a read. A time-out or poll failure (r <= 0) clears every
// `ready`.
void poll_many(std::span<PollItem> items, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(items.size());
    for (const auto& it : items)
        fds.push_back(pollfd{it.fd, POLLIN, 0});
    int r;
    do {
        r = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i].ready = r > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR));
}

// ---- Owner of a peer socket -------------------------------------------------

namespace {

// Linux TCP state numbers, as sock_diag reports them and /proc/net/tcp prints them in hex ("0A"
// for a listener).
constexpr int kTcpTimeWait = 6;
constexpr int kTcpListen = 10;

// NotFound is a final answer; Unavailable means this method could not tell, so owner_of tries
// /proc next.
enum class Lookup { Found, NotFound, Unavailable };

// Which socket a lookup seeks: the established one whose own address is
// `self` and whose remote address is `remote`, or (listening) the one that
// listens on `self`, bound to that address or to the wildcard.
struct Wanted {
    SocketAddr self;
    SocketAddr remote;
    bool listening = false;
};

bool is_wildcard(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Exact lookup through the kernel's socket diagnostics (netlink sock_diag).
// For a listener the query names no remote end, which the kernel answers as it
// would route a new connection: with the listener that takes it.
Lookup diag_lookup(const Wanted& w, uid_t& uid) {
    Socket nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid())
        return Lookup::Unavailable;
    (void)nl.set_read_timeout(std::chrono::milliseconds(1000));
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = w.self.v6 ? AF_INET6 : AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // Every state is asked for; listener and time-wait sockets are told apart after the answer.
    msg.req.idiag_states = ~0u;
    std::size_t n = w.self.v6 ? 16 : 4;
    msg.req.id.idiag_sport = htons(w.self.port);
    std::memcpy(msg.req.id.idiag_src, w.self.bytes.data(), n);
    // For a listener the destination stays zero, the query form that names no remote end.
    if (!w.listening) {
        msg.req.id.idiag_dport = htons(w.remote.port);
        std::memcpy(msg.req.id.idiag_dst, w.remote.bytes.data(), n);
    }
    // NOCOOKIE in both words leaves the cookie out of the match.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::sendto(nl.fd(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return Lookup::Unavailable;
    alignas(nlmsghdr) char buf[8192];
    // A single recv is made, and the loop decides on the first error or diag message in it.
    ssize_t len = ::recv(nl.fd(), buf, sizeof buf, 0);
    if (len <= 0)
        return Lookup::Unavailable;
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    for (; NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
            // ENOENT means no such socket; any other error, such as an unsupported query, counts
            // as Unavailable so /proc is read.
            return e->error == -ENOENT ? Lookup::NotFound : Lookup::Unavailable;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            continue;
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        const auto* src = reinterpret_cast<const std::uint8_t*>(m->id.idiag_src);
        bool same_self = m->idiag_family == msg.req.sdiag_family && m->id.idiag_sport == htons(w.self.port) &&
                         (std::memcmp(src, w.self.bytes.data(), n) == 0 || (w.listening && is_wildcard(src, n)));
        // An established match also needs the remote port and address; time-wait remnants and
        // listeners are refused.
        bool same = w.listening ? same_self && m->idiag_state == kTcpListen
                                : same_self && m->id.idiag_dport == htons(w.remote.port) &&
                                      std::memcmp(m->id.idiag_dst, w.remote.bytes.data(), n) == 0 &&
                                      m->idiag_state != kTcpTimeWait && m->idiag_state != kTcpListen;
        // An answer for some other socket counts as none.
        if (!same)
            return Lookup::NotFound;
        uid = m->idiag_uid;
        return Lookup::Found;
    }
    // No diag message in what was read: the lookup could not tell.
    return Lookup::Unavailable;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as /proc/net/tcp* writes them.
bool proc_addr_matches(std::string_view field, const SocketAddr& a, bool v6_table, bool or_wildcard = false) {
    auto colon = field.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view hex = field.substr(0, colon);
    unsigned port = 0;
    auto pt = field.substr(colon + 1);
    if (std::from_chars(pt.data(), pt.data() + pt.size(), port, 16).ec != std::errc{} || port != a.port)
        return false;
    std::array<std::uint8_t, 16> want{};
    std::size_t words = v6_table ? 4 : 1;
    // A dual-stack socket shows an IPv4 address as ::ffff:a.b.c.d in tcp6.
    if (v6_table && !a.v6) {  // an IPv4 peer seen from a dual-stack socket
        want[10] = want[11] = 0xff;
        std::memcpy(want.data() + 12, a.bytes.data(), 4);
    } else {
        want = a.bytes;
    }
    // Addresses are 8 hex digits in tcp and 32 in tcp6.
    if (hex.size() != words * 8)
        return false;
    // An all-zero address matches any wanted address, but only for listener lookups; the port was
    // already checked.
    if (or_wildcard && hex.find_first_not_of('0') == std::string_view::npos)
        return true;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t v = 0;
        if (std::from_chars(hex.data() + w * 8, hex.data() + w * 8 + 8, v, 16).ec != std::errc{})
            return false;
        std::uint32_t expect;
        std::memcpy(&expect, want.data() + w * 4, 4);
        if (v != expect)
            return false;
    }
    return true;
}

Lookup proc_lookup(const Wanted& w, uid_t& uid) {
    bool any_table = false;
    // An IPv4 address is sought in tcp and then in tcp6, where dual-stack sockets list it as
    // mapped; an IPv6 address is sought only in tcp6.
    for (bool v6_table : {false, true}) {
        if (w.self.v6 && !v6_table)
            continue;
        std::ifstream in(v6_table ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!in)
            continue;
        any_table = true;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // Columns in order: slot, local, remote, state, tx:rx queue, timer, retransmits, uid.
            std::string sl, loc, rem, st, q, tr, retr, uid_text;
            if (!(fields >> sl >> loc >> rem >> st >> q >> tr >> retr >> uid_text))
                continue;
            if (!proc_addr_matches(loc, w.self, v6_table, w.listening))
                continue;
            int state = 0;
            // A state that fails to parse stays 0, which matches neither constant.
            std::from_chars(st.data(), st.data() + st.size(), state, 16);
            if (w.listening) {
                if (state != kTcpListen)
                    continue;
            } else {
                if (!proc_addr_matches(rem, w.remote, v6_table))
                    continue;
                // The first line matching both addresses decides: a time-wait or listener entry
                // ends the search as not found.
                if (state == kTcpTimeWait || state == kTcpListen)
                    return Lookup::NotFound;
            }
            unsigned long u = 0;
            if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), u).ec != std::errc{})
                return Lookup::NotFound;
            uid = static_cast<uid_t>(u);
            return Lookup::Found;
        }
    }
    // Neither table could be opened: Unavailable, which owner_of turns into no uid.
    return any_table ? Lookup::NotFound : Lookup::Unavailable;
}

std::optional<uid_t> owner_of(const Wanted& w) {
    uid_t uid = 0;
    // `uid` is only read after a Found result, so its initial 0 never comes back.
    Lookup r = diag_lookup(w, uid);
    // A kernel that won't look a listener up by its address alone still lists it.
    if (r == Lookup::Unavailable || (w.listening && r == Lookup::NotFound))
        r = proc_lookup(w, uid);
    if (r == Lookup::Found)
        return uid;
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_peer_uid(const SocketAddr& local, const SocketAddr& peer) {
    // The socket sought is the peer's own: its address is the peer address.
    return owner_of(Wanted{peer, local, false});
}

// The remote address stays default, and a wildcard-bound listener on the same port matches too.
std::optional<uid_t> tcp_listener_uid(const SocketAddr& addr) { return owner_of(Wanted{addr, {}, true}); }

}  // namespace platform::socket
