#include "common/msg/send.hpp"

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

// True when the frame reached the listener registered for `target`.
bool deliver_over_tcp(std::string_view target, std::string_view sender, std::string_view body,
                      const std::filesystem::path& kivery) {
    auto text = registry::lookup_address(target, kivery);
    if (!text)
        return false;
    auto addr = sock::parse_socket_addr(*text);
    // Only loopback listeners are ever registered; anything else is not ours to reach.
    if (!addr || !addr->is_loopback())
        return false;
    auto conn = sock::connect_with_timeout(*addr, CONNECT_TIMEOUT);
    if (!conn) {
        auto pid = registry::lookup_pid(target, kivery);
        // Only the dead listener's row: one that registered since stays.
        if (pid && !common::core::types::is_process_alive(*pid))
            (void)registry::unregister_own(target, *pid, std::nullopt, kivery);
        return false;
    }
    if (!protocol::write_message(*conn, sender, body))
        return false;
    if (frame_kept(*conn))
        return true;
    // Withdraw the frame so a late reader cannot take it as well as the spool.
    conn->set_abortive_close();
    return false;
}

}  // namespace

Delivery deliver_body_inner(std::string_view target, std::string_view sender, std::string_view body) {
    if (!common::core::id_validate::validate_id(target))
        return Delivery::Lost;
    auto kivery = common::core::kivery::kivery_dir();
    if (deliver_over_tcp(target, sender, body, kivery))
        return Delivery::Live;
    return spool::spool_message(target, sender, body, kivery) ? Delivery::Spooled : Delivery::Lost;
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
