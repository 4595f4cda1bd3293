/*
 * Sends a live agent's commune to its own Psyche, whose id is the agent id plus "-psyche".
 * commune_result checks the id and body, then builds a timestamped, stamped envelope. It then
 * picks a route: direct delivery when the ready marker exists and is_commune_target_live agrees,
 * the spool when only a perch exists, and a NO_PERCH refusal otherwise. Only after the envelope is
 * handed over or queued does it move the agent's last-commune epoch and bump its roster entry. A
 * roster failure is reported on the outcome rather than as an error.
 */
#include "live/commune.hpp"

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/refusal.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/core/process.hpp"
#include "common/msg/send.hpp"
#include "common/msg/spool.hpp"
#include "live/agent_ids.hpp"

namespace live::commune {

namespace fs = std::filesystem;

// Only the body passes through event_body_escape; the timestamp and the stamp's attributes are
// inserted as they are.
std::string commune_envelope(std::string_view timestamp, const common::tracked::stamp::Stamp& stamp, std::string_view body) {
    std::string out = "<EVENT type=\"commune\" timestamp=\"";
    out += timestamp;
    out += '"';
    out += stamp.event_attrs();
    out += '>';
    out += common::core::escape::event_body_escape(body);
    out += "</EVENT>";
    return out;
}

bool is_commune_target_live(std::string_view id) {
    if (!common::core::id_validate::validate_id(id) || !fs::exists(common::core::kivery::ready_file(id)))
        return false;
    fs::path perch = common::core::kivery::perch_dir(id);
    auto pid = common::core::records::get_pid_from_info(perch);
    // With no readable pid the liveness can't be checked, so the ready marker alone decides.
    if (!pid)
        return true;
    if (common::core::process::is_process_alive(*pid))
        return true;
    // A dead recorded process still counts when its recorded parent is alive.
    auto parent = common::core::records::get_parent_pid_from_info(perch);
    return parent && common::core::process::is_process_alive(*parent);
}

std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id, std::string_view body) {
    if (!common::core::id_validate::validate_id(self_id))
        return std::unexpected(common::core::refusal::invalid_id(self_id));
    std::string_view trimmed = common::core::text::trim_ws(body);
    if (trimmed.empty())
        return std::unexpected(std::string("empty commune body"));
    if (auto bad = common::core::refusal::not_utf8("the commune body", body))
        return std::unexpected(std::move(*bad));
    // For self_id "ab" the target is "ab-psyche"; the envelope carries the trimmed body, while the
    // UTF-8 check sees the whole input.
    std::string target = fmt::format("{}-psyche", self_id);
    std::string envelope = commune_envelope(common::core::time::format_timestamp(), common::tracked::stamp::stamp(), trimmed);

    CommuneOutcome outcome{target, false};
    // Starts as a failure, so a throwing deliver_own leaves a failed outcome behind.
    common::msg::send::Outcome sent = std::unexpected(std::string("the delivery failed"));
    if (fs::exists(common::core::kivery::ready_file(target)) && is_commune_target_live(target)) {
        try {
            sent = common::msg::send::deliver_own(target, "", envelope);
        } catch (...) {
            // A fault in the messaging layer is a failed delivery, not an end of the command.
        }
        // A perch that looks live may have no listener: the delivery then
        // queued the envelope, and the outcome says so.
        outcome.delivered = sent && *sent == common::msg::send::Delivery::Live;
    } else if (common::msg::send::perch_exists(target)) {
        auto queued = common::msg::spool::spool_message(target, "", envelope, common::core::kivery::kivery_dir(),
                                                        common::msg::protocol::Origin::Zor);
        if (queued)
            sent = common::msg::send::Delivery::Spooled;
        else
            sent = std::unexpected("its spool refused it: " + queued.error().what());
    } else {
        return std::unexpected(fmt::format("NO_PERCH:{} has no perch (start a live session first)", target));
    }
    // A commune that is lost moves nothing: the cursor still covers what the
    // Psyche has not heard, so the next commune or echo commune tells it.
    if (!sent)
        return std::unexpected(fmt::format("{}{} {}", COMMUNE_FAILED_PREFIX, target, sent.error()));
    common::core::kivery::write_last_commune_epoch_now(self_id);
    // The roster is bumped only after the epoch is written, and its failure does not undo the
    // commune.
    if (auto bumped = live::agent_ids::bump(std::string(self_id), live::agent_ids::BumpKind::Commune); !bumped) {
        outcome.roster_warning = bumped.error().message;
        outcome.roster_failed = bumped.error().failed;
    }
    return outcome;
}

}  // namespace live::commune
