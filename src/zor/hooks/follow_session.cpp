/*
 * Moves the Self perch records of a resumed session from the coding-agent process that exited to
 * the one now running this hook. follow_resumed_session picks candidates from the in-memory
 * listing, then checks and rewrites each under perch_record::change, with follow_into making the
 * field changes; a listing entry is replaced only when the write actually happened.
 */
#include "zor/hooks/follow_session.hpp"

#include <fmt/format.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/time.hpp"
#include "common/events/hook_output.hpp"
#include "live/wrapper/orphan.hpp"

namespace zor::hooks::follow_session {

using common::core::records::InfoJson;

void follow_into(InfoJson& info, std::uint32_t process, std::int64_t now) {
    const auto pid = info.pid.numeric();
    // Judged by the record as it was: its start is what tells the process.
    const bool pid_moves = pid && (pid == info.parent_pid || live::wrapper::orphan::recorded_gone(*pid, info));
    common::core::records::name_session_process(info, process, now);
    if (pid_moves)
        info.pid = common::core::records::PidValue::Numeric(process);
}

Followed follow_resumed_session(std::string_view session_id, std::optional<std::uint32_t> process,
                                Perches& perches) {
    Followed out;
    // An empty session id or an unknown process gives an empty result without touching any record.
    if (session_id.empty() || !process)
        return out;
    const auto now = common::core::time::now_epoch_secs();
    // Every perch of the session: one session may have set up several.
    for (auto& [id, info] : perches) {
        if (!common::events::hook_output::is_self_kind(info.state) || info.session_id != session_id)
            continue;
        // The id names a perch directory, so one that fails validation is skipped rather than used
        // as a path.
        if (!info.parent_pid || info.parent_pid == process || !common::core::id_validate::validate_id(id))
            continue;
        if (!live::wrapper::orphan::recorded_session_gone(info))
            continue;
        // Kept so the locked recheck only proceeds while the stored record still names the same
        // exited process.
        const auto gone = info.parent_pid;
        InfoJson followed;
        // Read afresh under the lock: a setup that took the perch meanwhile keeps it.
        auto changed = common::core::perch_record::change(common::core::kivery::perch_dir(id), [&](InfoJson& stored) {
            if (stored.session_id != session_id || stored.parent_pid != gone ||
                !live::wrapper::orphan::recorded_session_gone(stored))
                return false;
            follow_into(stored, *process, now);
            followed = stored;
            return true;
        });
        // A failure is recorded and the loop goes on; a change that wrote nothing leaves the
        // listing entry and both lists untouched.
        if (!changed)
            out.failures.push_back(fmt::format("{}: {}", id, changed.error()));
        else if (*changed == common::core::perch_record::Changed::Written) {
            info = std::move(followed);
            out.ids.push_back(id);
        }
    }
    return out;
}

}  // namespace zor::hooks::follow_session
