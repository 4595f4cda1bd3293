#include "common/msg/send.hpp"

#include <unistd.h>

#include <system_error>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"

namespace common::msg::send {

namespace sock = platform::socket;

namespace {

// Whether the listener's ACK came before the socket's deadline: it comes only
// once the message is printed or in the listener's spool. An end of stream
// without it (a listener killed after reading, or one that let the frame go)
// is no delivery.
bool frame_kept(sock::Socket& conn) {
    char b = 0;
    auto n = conn.read_some(&b, 1);
    return n && *n == 1 && b == protocol::ACK;
}

// Whether the socket listening on `addr` is one of this user's: a port that a
// dead listener left can since have been bound by anyone on the machine.
bool listener_is_own_user(const sock::SocketAddr& addr) {
    auto uid = sock::tcp_listener_uid(addr);
    return uid && *uid == ::geteuid();
}

// Drops the row when the process it names is no longer its listener (a
// zombie's port, or a reused pid's, may be bound by another perch's poll
// since); true when so. Only that row: a listener that registered the id
// since (another pid) stays.
bool drop_if_dead(std::string_view target, const std::optional<registry::Row>& row,
                  const std::filesystem::path& kivery) {
    if (!row || !registry::listener_gone(*row))
        return false;
    (void)registry::unregister_agent(target, kivery, {.pid = *row->entry.pid});
    return true;
}

// The frame reached the listener registered for `target`, or why it did not.
std::expected<void, std::string> deliver_over_tcp(std::string_view target, std::string_view sender,
                                                  std::string_view body, protocol::Origin origin, std::uint32_t hops,
                                                  Patience patience, const std::filesystem::path& kivery) {
    // A row whose listener died names a port that is no longer ours: never
    // dial it. Its pid, time and address are read at once, so the address
    // dialled is the one of the listener judged alive.
    const auto row = registry::lookup_row(target, kivery);
    if (!row)
        return std::unexpected(std::string("no listener registered"));
    if (drop_if_dead(target, row, kivery))
        return std::unexpected(std::string("its listener is dead"));
    auto addr = sock::parse_socket_addr(row->entry.address);
    // Only loopback listeners are ever registered; anything else is not ours to reach.
    if (!addr || !addr->is_loopback())
        return std::unexpected(std::string("its registered address is not a loopback address"));
    auto conn = sock::connect_with_timeout(*addr, patience.connect);
    if (!conn) {
        (void)drop_if_dead(target, registry::lookup_row(target, kivery), kivery);
        return std::unexpected("connect failed: " + conn.error().message);
    }
    // The same check the listener makes of its peers, the other way round.
    if (!listener_is_own_user(*addr)) {
        conn->set_abortive_close();
        return std::unexpected(std::string("the listening socket is not this user's"));
    }
    // One limit over the write and the ACK: a stopped listener that takes
    // nothing more would otherwise hold a large frame's write for ever.
    conn->set_deadline(std::chrono::steady_clock::now() + patience.exchange);
    auto written = protocol::write_message(*conn, sender, body, origin, hops);
    if (written && frame_kept(*conn))
        return {};
    // Withdraw the frame so a late reader cannot take it as well as the spool.
    conn->set_abortive_close();
    return std::unexpected(written ? std::string("the listener did not answer in time")
                                   : "the frame could not be written: " + written.error().message);
}

}  // namespace

Outcome deliver_body_inner(std::string_view target, std::string_view sender, std::string_view body,
                           protocol::Origin origin, Patience patience, std::uint32_t hops) {
    if (!common::core::id_validate::validate_id(target))
        return std::unexpected("invalid target id '" + std::string(target) + "'");
    auto kivery = common::core::kivery::kivery_dir();
    auto live = deliver_over_tcp(target, sender, body, origin, hops, patience, kivery);
    if (live)
        return Delivery::Live;
    if (auto queued = spool::spool_message(target, sender, body, kivery, origin, hops); !queued)
        return std::unexpected("not taken live (" + live.error() + ") and its spool refused it: " +
                               queued.error().what());
    return Delivery::Spooled;
}

Outcome deliver_own(std::string_view target, std::string_view sender, std::string_view text, Patience patience) {
    return deliver_body_inner(target, sender, text, protocol::Origin::Zor, patience);
}

Outcome deliver_body(std::string_view target, std::string_view sender, std::string_view body, Patience patience) {
    return deliver_body_inner(target, sender, body, protocol::Origin::Agent, patience);
}

Outcome deliver_reply(std::string_view target, std::string_view sender, std::string_view body, std::uint32_t hops) {
    return deliver_body_inner(target, sender, body, protocol::Origin::Agent, {}, hops);
}

Outcome deliver_body_anonymous(std::string_view target, std::string_view body) {
    return deliver_body_inner(target, "", body);
}

bool perch_exists(std::string_view id) {
    if (!common::core::id_validate::validate_id(id))
        return false;
    std::error_code ec;
    return std::filesystem::exists(common::core::kivery::info_file(id), ec);
}

}  // namespace common::msg::send
