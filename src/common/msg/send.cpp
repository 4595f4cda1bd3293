#include "common/msg/send.hpp"

#include <unistd.h>

#include <system_error>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"

namespace common::msg::send {

namespace sock = platform::socket;

namespace {

// Waits for the listener's ACK: it comes only once the message is printed or
// in the listener's spool. An end of stream without it (a listener killed
// after reading, or one that let the frame go) is no delivery.
bool frame_kept(sock::Socket& conn) {
    if (!conn.set_read_timeout(ACK_TIMEOUT))
        return false;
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

// Drops the row when its listener is dead; true when it is. Only that row: a
// listener that registered the id since (another pid) stays.
bool drop_if_dead(std::string_view target, const registry::Entry& entry, const std::filesystem::path& kivery) {
    if (!entry.pid || common::core::types::is_process_alive(*entry.pid))
        return false;
    (void)registry::unregister_own(target, *entry.pid, std::nullopt, kivery);
    return true;
}

// True when the frame reached the listener registered for `target`.
bool deliver_over_tcp(std::string_view target, std::string_view sender, std::string_view body,
                      protocol::Origin origin, const std::filesystem::path& kivery) {
    auto entry = registry::lookup_entry(target, kivery);
    if (!entry)
        return false;
    // A row whose listener died names a port that is no longer ours: never dial it.
    if (drop_if_dead(target, *entry, kivery))
        return false;
    auto addr = sock::parse_socket_addr(entry->address);
    // Only loopback listeners are ever registered; anything else is not ours to reach.
    if (!addr || !addr->is_loopback())
        return false;
    auto conn = sock::connect_with_timeout(*addr, CONNECT_TIMEOUT);
    if (!conn) {
        (void)drop_if_dead(target, *entry, kivery);
        return false;
    }
    // The same check the listener makes of its peers, the other way round.
    if (!listener_is_own_user(*addr)) {
        conn->set_abortive_close();
        return false;
    }
    if (!protocol::write_message(*conn, sender, body, origin))
        return false;
    if (frame_kept(*conn))
        return true;
    // Withdraw the frame so a late reader cannot take it as well as the spool.
    conn->set_abortive_close();
    return false;
}

}  // namespace

Delivery deliver_body_inner(std::string_view target, std::string_view sender, std::string_view body,
                            protocol::Origin origin) {
    if (!common::core::id_validate::validate_id(target))
        return Delivery::Lost;
    auto kivery = common::core::kivery::kivery_dir();
    if (deliver_over_tcp(target, sender, body, origin, kivery))
        return Delivery::Live;
    return spool::spool_message(target, sender, body, kivery, origin) ? Delivery::Spooled : Delivery::Lost;
}

Delivery deliver_own(std::string_view target, std::string_view sender, std::string_view text) {
    return deliver_body_inner(target, sender, text, protocol::Origin::Zor);
}

void deliver_body(std::string_view target, std::string_view sender, std::string_view body) {
    deliver_body_inner(target, sender, body);
}

void deliver_body_anonymous(std::string_view target, std::string_view body) { deliver_body_inner(target, "", body); }

bool perch_exists(std::string_view id) {
    if (!common::core::id_validate::validate_id(id))
        return false;
    std::error_code ec;
    return std::filesystem::exists(common::core::kivery::info_file(id), ec);
}

}  // namespace common::msg::send
