#include "common/msg/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/records.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"

namespace common::msg::listener {

namespace sock = platform::socket;

std::expected<PerchListener, std::string> PerchListener::bind(std::string_view id,
                                                              std::optional<std::chrono::milliseconds> poll_timeout) {
    if (!common::core::id_validate::validate_id(id))
        return std::unexpected("Invalid agent id: " + std::string(id));
    PerchListener l;
    l.id_ = std::string(id);
    l.kivery_ = common::core::kivery::kivery_dir();
    l.info_path_ = common::core::kivery::info_file(id);
    auto tcp = sock::TcpListener::bind_loopback(0);
    if (!tcp)
        return std::unexpected("Failed to bind TCP listener: " + tcp.error().message);
    auto addr = tcp->local_addr();
    if (!addr)
        return std::unexpected("Failed to get local address: " + addr.error().message);
    if (auto r = registry::register_agent(id, *addr, l.kivery_); !r)
        return std::unexpected("Failed to register address: " + r.error().what());
    if (poll_timeout) {
        auto ms = std::max<std::int64_t>(0, poll_timeout->count());
        l.poll_timeout_ms_ = static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
    }
    if (auto pin = registry::open_registry(l.kivery_))
        l.registry_pin_ = std::move(*pin);
    l.sock_ = std::move(*tcp);
    l.address_ = *addr;
    l.open_ = true;
    return l;
}

UnackedFrame::UnackedFrame(protocol::Frame frame, sock::Socket conn)
    : frame_(std::move(frame)), conn_(std::move(conn)) {}

UnackedFrame::~UnackedFrame() {
    // Unanswered: a reset tells the sender to keep the message itself.
    if (conn_.valid())
        conn_.set_abortive_close();
}

void UnackedFrame::ack() {
    if (!conn_.valid())
        return;
    (void)conn_.write_all(std::string_view(&protocol::ACK, 1));
    conn_.close();
}

PerchListener::PerchListener(PerchListener&& o) noexcept
    : id_(std::move(o.id_)),
      kivery_(std::move(o.kivery_)),
      info_path_(std::move(o.info_path_)),
      poll_timeout_ms_(o.poll_timeout_ms_),
      sock_(std::move(o.sock_)),
      address_(o.address_),
      registry_pin_(std::move(o.registry_pin_)),
      incoming_(std::move(o.incoming_)),
      whole_(std::move(o.whole_)),
      released_(o.released_),
      leave_record_(o.leave_record_),
      open_(std::exchange(o.open_, false)) {}

PerchListener::~PerchListener() { close(); }

std::optional<UnackedFrame> PerchListener::blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::int64_t poll_ms = poll_timeout_ms_ ? *poll_timeout_ms_ : DEFAULT_POLL_TIMEOUT.count();
    auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::int64_t remaining = std::clamp<std::int64_t>(left.count(), 0, INT32_MAX);
    const auto until = now + std::chrono::milliseconds(std::min(remaining, poll_ms));
    if (incoming_.empty() && whole_.empty() &&
        !poll_readable(sock_.fd(), static_cast<std::int32_t>(std::min(remaining, poll_ms))))
        return std::nullopt;
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return accept_one(std::max(rest, std::chrono::milliseconds(0)));
}

std::optional<UnackedFrame> PerchListener::accept_one(std::chrono::milliseconds limit) {
    return next_frame(std::chrono::steady_clock::now() + limit);
}

std::optional<UnackedFrame> PerchListener::next_frame(std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        take_connections();
        auto now = Clock::now();
        // Not whole in time: let go; its sender spools the message.
        std::erase_if(incoming_, [&](Incoming& in) {
            if (now < in.deadline)
                return false;
            in.socket.set_abortive_close();
            return true;
        });
        while (!whole_.empty()) {
            UnackedFrame f = std::move(whole_.front());
            whole_.erase(whole_.begin());
            if (!f.withdrawn())  // a withdrawn one is in its sender's spool already
                return f;
        }
        if (now >= until)
            return std::nullopt;
        auto wake = until;
        for (const auto& in : incoming_)
            wake = std::min(wake, in.deadline);
        std::vector<sock::PollItem> items{{sock_.fd()}};
        for (const auto& in : incoming_)
            items.push_back({in.socket.fd()});
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        sock::poll_many(items, static_cast<int>(std::clamp<std::int64_t>(wait, 0, INT32_MAX)));
        // Read the ready ones; a frame that became whole moves to whole_.
        std::vector<Incoming> still;
        still.reserve(incoming_.size());
        for (std::size_t i = 0; i < incoming_.size(); ++i)
            if (!items[i + 1].ready || read_some(incoming_[i]))
                still.push_back(std::move(incoming_[i]));
        incoming_ = std::move(still);
    }
}

void PerchListener::take_connections() {
    for (;;) {
        auto conn = sock_.accept_nonblocking();
        if (!conn)
            return;
        if (!peer_is_own_user(*conn))
            continue;
        if (incoming_.size() + whole_.size() >= MAX_INCOMING && !incoming_.empty()) {
            incoming_.front().socket.set_abortive_close();
            incoming_.erase(incoming_.begin());
        }
        Incoming in{std::move(conn->socket), {}, std::chrono::steady_clock::now() + FRAME_DEADLINE};
        // Senders write right after connecting: most frames are whole already.
        if (read_some(in))
            incoming_.push_back(std::move(in));
    }
}

bool PerchListener::read_some(Incoming& in) {
    for (;;) {
        auto space = in.frame.next_space();
        auto n = in.socket.read_some(space.data(), space.size());
        if (!n) {
            if (n.error().kind == sock::IoErrorKind::TimedOut) {  // nothing more for now
                (void)in.frame.commit(0);
                return true;
            }
            in.socket.set_abortive_close();
            return false;
        }
        if (*n == 0 || !in.frame.commit(*n)) {  // ended early, or no valid frame
            in.socket.set_abortive_close();
            return false;
        }
        if (in.frame.complete()) {
            auto frame = in.frame.take();
            if (!frame) {
                in.socket.set_abortive_close();
                return false;
            }
            whole_.emplace_back(std::move(*frame), std::move(in.socket));
            return false;
        }
    }
}

void PerchListener::close() {
    if (!open_)
        return;
    open_ = false;
    if (!released_) {
        unregister_and_mark_busy();
        // Frames already here are kept in our own spool and answered; every
        // other connection is reset, and its sender spools the message itself.
        take_connections();
        for (auto& f : whole_) {
            if (f.withdrawn())
                continue;
            auto msg = protocol::parse_payload(f.frame());
            if (spool::spool_message(id_, msg.sender, msg.body, kivery_, msg.origin, msg.hops))
                f.ack();
        }
    }
    for (auto& in : incoming_)
        in.socket.set_abortive_close();
    incoming_.clear();
    whole_.clear();
    sock_.close();
    registry_pin_.reset();
}

void PerchListener::unregister_and_mark_busy() {
    const registry::OnlyWhile own{static_cast<std::uint32_t>(::getpid()), address_};
    // No record, none to mark (and no lock file made for it): one that a
    // setup writes meanwhile is that setup's, and stays as it wrote it.
    std::error_code ec;
    if (leave_record_ || !std::filesystem::exists(std::filesystem::symlink_status(info_path_, ec))) {
        (void)registry::unregister_agent(id_, kivery_, own);
        return;
    }
    // The row and the mark under one hold of the perch's lock, which a setup
    // holds while it registers and writes: a setup that takes the perch over
    // comes before both (its row keeps us off its record) or after both.
    auto held = common::core::perch_record::lock_perch(info_path_.parent_path());
    // Only our own row: a listener that took the id over since keeps it, and
    // so does its perch record.
    if (!registry::unregister_agent(id_, kivery_, own).value_or(true))
        return;
    auto marked = held ? mark_info_busy(*held, info_path_)
                       : std::unexpected(held.error().message());
    if (!marked)
        std::fprintf(stderr, "WARNING: the perch record of %s was not marked busy: %s\n", id_.c_str(),
                     marked.error().c_str());
}

bool poll_readable(int fd, std::int32_t timeout_ms) { return sock::poll_readable(fd, timeout_ms); }

namespace {
bool mark_busy(common::core::records::InfoJson& info) {
    info.pid = common::core::records::PidValue::Marker("BUSY");
    return true;
}
}  // namespace

std::expected<common::core::perch_record::Changed, std::string> mark_info_busy(
    const std::filesystem::path& info_path) {
    return common::core::perch_record::change(info_path.parent_path(), mark_busy);
}

std::expected<common::core::perch_record::Changed, std::string> mark_info_busy(
    const common::core::lock::FileLock& held, const std::filesystem::path& info_path) {
    return common::core::perch_record::change(held, info_path.parent_path(), mark_busy);
}

bool peer_is_own_user(const sock::Accepted& conn) {
    auto uid = sock::tcp_peer_uid(conn.local, conn.peer);
    return uid && *uid == ::geteuid();
}

}  // namespace common::msg::listener
