#include "live/signoff.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/refusal.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/core/process.hpp"
#include "common/msg/send.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/info.hpp"
#include "common/tracked/repo.hpp"
#include "common/tracked/session.hpp"

namespace live::signoff {

namespace fs = std::filesystem;

std::string compose_init_signoff_payload(std::string_view timestamp, const common::tracked::stamp::Stamp& stamp,
                                         const std::optional<std::string>& message) {
    std::string out = "<EVENT type=\"init_signoff\" timestamp=\"";
    out += timestamp;
    out += '"';
    out += stamp.event_attrs();
    out += '>';
    out += SIGNOFF_BODY;
    if (message) {
        out += FINAL_COMMUNE_SEPARATOR;
        out += *message;
    }
    out += "</EVENT>";
    return out;
}

std::optional<std::string> final_commune_as_commune(std::string_view envelope) {
    constexpr std::string_view open = "<EVENT type=\"init_signoff\"";
    if (!envelope.starts_with(open) || envelope.find(FINAL_COMMUNE_SEPARATOR) == std::string_view::npos)
        return std::nullopt;
    return "<EVENT type=\"commune\"" + std::string(envelope.substr(open.size()));
}

void emit_signoff_trigger(std::string_view self_id, const std::optional<std::string>& session_uuid) {
    if (!session_uuid || session_uuid->empty()) {
        std::cerr << fmt::format(
            "WARNING: wrapper-state.json missing or empty session_uuid for signoff of {}; sessions.log row skipped\n",
            self_id);
        return;
    }
    std::string id(self_id);
    if (auto r = common::tracked::session::append_session_entry(id, *session_uuid, "signoff"); !r)
        std::cerr << fmt::format("WARNING: sessions log signoff append failed for {}: {} (continuing)\n", self_id,
                                 r.error().one_line());
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        cwd.clear();
    (void)common::tracked::info::bump_tracked_agent_info(id, "signoff", common::tracked::repo::derive_current_repo_names(),
                                                  common::tracked::git::head_branch_or_empty(cwd));
}

std::expected<SignoffOutcome, std::string> signoff_result(std::string_view id, bool has_psyche,
                                                          const std::optional<std::string>& message,
                                                          const live::published_session::Reader& session) {
    if (!common::core::id_validate::validate_id(id))
        return std::unexpected(common::core::refusal::invalid_id(id));
    if (message)
        if (auto bad = common::core::refusal::not_utf8("the final commune", *message))
            return std::unexpected(std::move(*bad));

    std::string psyche_id = fmt::format("{}-psyche", id);
    std::optional<std::string> lost;  // why the envelope reached neither the Psyche nor its spool
    if (has_psyche && fs::exists(common::core::kivery::ready_file(psyche_id))) {
        std::string envelope =
            compose_init_signoff_payload(common::core::time::format_timestamp(), common::tracked::stamp::stamp(), message);
        common::msg::send::Outcome sent = std::unexpected(std::string("the delivery failed"));
        try {
            sent = common::msg::send::deliver_own(psyche_id, "", envelope);
        } catch (...) {
            // A fault in the messaging layer must not skip the bookkeeping below.
        }
        // The cursor says what the Psyche has been told: a lost final commune
        // leaves it, so the next echo commune still covers that stretch.
        if (sent)
            common::core::kivery::write_last_commune_epoch_now(id);
        else
            lost = sent.error();
        emit_signoff_trigger(id, session(psyche_id));
    } else if (message) {
        lost = has_psyche ? psyche_id + " is not ready" : std::string("no psyche");
    }

    fs::path perch = common::core::kivery::perch_dir(id);
    SignoffOutcome outcome{true, has_psyche, std::nullopt, std::nullopt, std::nullopt};
    if (lost)
        outcome.undelivered =
            fmt::format("{} for {} not delivered: {}", message ? "final commune" : "init-signoff envelope", id, *lost);
    // The record is judged and the perch stopped under its lock: a follow or
    // a setup at once changes it before or after, never in between.
    auto held = common::core::perch_record::lock_perch(perch);
    if (!held) {
        outcome.unstopped = fmt::format("{} not stopped: {}", id, held.error().message());
        return outcome;
    }
    if (auto info = common::core::records::read_info_json(perch / "info.json"); info && info->pid.numeric()) {
        namespace recorded = common::core::recorded_process;
        const std::uint32_t pid = *info->pid.numeric();
        // Only the agent's own process: a record of `live start` from a plain
        // terminal names the user's shell, and a copied home's record the
        // processes of the tree it came from, which are no agent's to end.
        const auto verdict = recorded::check(recorded::perch_process(pid, common::core::records::started_span(*info)));
        if (verdict == recorded::Verdict::Same)
            common::core::process::terminate_pid(pid);
        else if (verdict != recorded::Verdict::Gone && verdict != recorded::Verdict::Ourselves)
            outcome.spared =
                fmt::format("pid {} in the record of {} is {}; not killed", pid, id, recorded::describe(verdict));
    }
    common::core::kivery::soft_stop_perch(perch, id);
    return outcome;
}

}  // namespace live::signoff
