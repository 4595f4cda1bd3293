/*
 * Takes the session id that this coding-agent process's perch record still holds and builds a
 * FIRE_ECHO_COMMUNE_NOW request from it. It then sends that request to the Self's Psyche as zor's
 * own envelope. snapshot_prior_session_id must run before anything rewrites that record.
 * dispatch_fire_echo_commune builds the body itself, so callers hand it only the raw id and the
 * source.
 */
#include "zor/prior_session.hpp"

#include <cstdio>

#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/send.hpp"
#include "live/wrapper/classify.hpp"
#include "zor/hook_io.hpp"

namespace zor::prior_session {

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
    // With no non-empty session_id in the hook input, the perch is not consulted at all.
    if (input.empty() || !hook_io::non_empty_text_key(input, "session_id"))
        return std::nullopt;
    auto id = common::events::hook_output::find_perch_by_parent_pid();
    if (!id)
        return std::nullopt;
    auto info = common::core::types::read_info_json(common::core::kivery::info_file(*id));
    // A missing or unreadable info file and an empty recorded session id both end as no prior
    // session.
    if (!info || info->session_id.empty())
        return std::nullopt;
    return info->session_id;
}

bool is_claude_uuid_shape(std::string_view text) { return live::wrapper::classify::is_uuid_shape(text); }

// The shape check runs first, so a malformed id yields nothing rather than a body with stray text
// in it.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid, std::string_view source) {
    if (!is_claude_uuid_shape(prior_uuid))
        return std::nullopt;
    std::string body(live::wrapper::classify::FIRE_ECHO_COMMUNE_NOW_PREFIX);
    // The prefix is followed directly by the id, with no separator added here; for source "clear"
    // the body ends " forward_to_self=true source=clear".
    body.append(prior_uuid).append(" forward_to_self=true source=").append(source);
    return body;
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid, std::string_view source) {
    auto body = build_fire_echo_commune_body(prior_uuid, source);
    if (!body) {
        std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
        return;
    }
    // As zor's own envelope: the wrapper acts on no request an agent wrote.
    const std::string psyche = std::string(self_id) + "-psyche";
    auto sent = common::msg::send::deliver_own(
        psyche, self_id, live::wrapper::classify::compose_fire_echo_commune_envelope(self_id, *body),
        FIRE_REQUEST_PATIENCE);
    if (!sent)
        std::fputs(("[FIRE-EC] request to " + psyche + " lost: " + sent.error() + "\n").c_str(), stderr);
}

}  // namespace zor::prior_session
