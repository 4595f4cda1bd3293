/*
 * Judges from Self's perch files whether Self is gone, and builds and runs the last echo commune
 * for that case. self_is_gone checks the ready marker first, then the info record, and hands the
 * process that record names to recorded_gone. The dispatch side pairs build_orphan_fire_args with
 * dispatch_orphan_fire, which runs the child through the caller's RunChild under a time limit and
 * folds the result into a DispatchOutcome.
 */
#include "live/wrapper/orphan.hpp"

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/spawn.hpp"
#include "common/core/records.hpp"
#include "common/core/recorded_process.hpp"
#include "live/wrapper/echo_fire.hpp"

namespace live::wrapper::orphan {

namespace fs = std::filesystem;

// The summariser's own CLI run timeout plus ORPHAN_FIRE_MARGIN: a 300 s timeout, for example,
// gives a 360 s limit.
std::chrono::seconds orphan_fire_limit() { return common::core::spawn::cli_run_timeout() + ORPHAN_FIRE_MARGIN; }

bool recorded_gone(std::uint32_t pid, const common::core::records::InfoJson& info) {
    namespace recorded = common::core::recorded_process;
    return recorded::is_gone(recorded::written_within(pid, common::core::records::started_span(info)));
}

bool self_is_gone(std::string_view self_id) {
    std::error_code ec;
    // An error from exists counts the same as a missing marker, so Self is gone.
    if (!fs::exists(common::core::kivery::ready_file(self_id), ec))
        return true;
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(self_id));
    // A record that can't be read or parsed proves nothing, so Self counts as alive.
    if (!info)
        return false;
    // A pid alive is not yet Self: one reused since the record is somebody else.
    if (info->parent_pid)
        return recorded_gone(*info->parent_pid, *info);
    // Without a parent_pid, the record's own pid is judged; a pid that isn't numeric leaves Self
    // alive.
    if (auto pid = info->pid.numeric())
        return recorded_gone(*pid, *info);
    return false;
}

bool recorded_session_gone(const common::core::records::InfoJson& info) {
    return info.parent_pid && recorded_gone(*info.parent_pid, info);
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    auto text = common::core::files::read_file(common::core::kivery::info_file(self_id));
    if (!text)
        return std::nullopt;
    auto info = common::core::records::parse_info_json(*text);
    if (!info || info->session_id.empty())
        return std::nullopt;
    return info->session_id;
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
    return echo_fire::build_inner_argv(session_uuid, self_id, psyche_id, true, false);
}

DispatchOutcome dispatch_orphan_fire(const wrapper::RunChild& run, const fs::path& exe,
                                     const std::vector<std::string>& args) {
    common::core::spawn::ChildSpec spec;
    spec.program = exe.string();
    spec.args = args;
    spec.time_limit = orphan_fire_limit();
    auto r = run(spec);
    if (!r)
        return SpawnFailed{common::core::spawn::describe(r.error())};
    // The byte counts add what the capture dropped, so they give all the output the child wrote,
    // not just what was kept.
    return Captured{r->exit_code, r->stdout.size() + r->stdout_dropped, r->stderr.size() + r->stderr_dropped, r->timed_out};
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

}  // namespace live::wrapper::orphan
