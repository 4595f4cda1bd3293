#include "common/msg/listener.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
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

PerchListener::PerchListener(PerchListener&& o) noexcept
    : id_(std::move(o.id_)),
      kivery_(std::move(o.kivery_)),
      info_path_(std::move(o.info_path_)),
      poll_timeout_ms_(o.poll_timeout_ms_),
      sock_(std::move(o.sock_)),
      address_(o.address_),
      registry_pin_(std::move(o.registry_pin_)),
      released_(o.released_),
      open_(std::exchange(o.open_, false)) {}

PerchListener::~PerchListener() { close(); }

std::optional<std::string> PerchListener::blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::int64_t poll_ms = poll_timeout_ms_ ? *poll_timeout_ms_ : DEFAULT_POLL_TIMEOUT.count();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::int64_t remaining = std::clamp<std::int64_t>(left.count(), 0, INT32_MAX);
    auto wait = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::min(remaining, poll_ms), 0, INT32_MAX));
    if (!poll_readable(sock_.fd(), wait))
        return std::nullopt;
    return accept_one();
}

std::optional<std::string> PerchListener::accept_one() {
    auto conn = sock_.accept();
    if (!conn)
        return std::nullopt;
    return read_from(*conn);
}

std::optional<std::string> PerchListener::read_from(sock::Accepted& conn) {
    if (!conn.socket.set_read_timeout(READ_TIMEOUT) || !peer_is_own_user(conn))
        return std::nullopt;
    auto text = protocol::read_message(conn.socket);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

void PerchListener::close() {
    if (!open_)
        return;
    open_ = false;
    if (!released_) {
        (void)registry::unregister_agent(id_, kivery_);
        mark_info_busy(info_path_);
        // Senders already queued count their frame as delivered once we take
        // it: keep each in our own spool rather than resetting it.
        for (;;) {
            auto conn = sock_.accept_nowait();
            if (!conn)
                break;
            if (auto text = read_from(*conn)) {
                auto msg = protocol::parse_payload(*text);
                (void)spool::spool_message(id_, msg.sender, msg.body, kivery_);
            }
        }
    }
    sock_.close();
    registry_pin_.reset();
}

bool poll_readable(int fd, std::int32_t timeout_ms) { return sock::poll_readable(fd, timeout_ms); }

void rewrite_info(const std::filesystem::path& info_path,
                  const std::function<void(common::core::types::InfoJson&)>& change) {
    auto info = common::core::types::read_info_json(info_path);
    if (!info)
        return;
    change(*info);
    (void)common::core::kivery::atomic_write_string(info_path, common::core::types::to_json(*info));
}

void mark_info_busy(const std::filesystem::path& info_path) {
    rewrite_info(info_path, [](common::core::types::InfoJson& info) { info.pid = common::core::types::PidValue::Marker("BUSY"); });
}

bool peer_is_own_user(const sock::Accepted& conn) {
    auto uid = sock::tcp_peer_uid(conn.local, conn.peer);
    return uid && *uid == ::geteuid();
}

}  // namespace common::msg::listener
