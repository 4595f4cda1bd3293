#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/git.hpp"
#include "common/kivery.hpp"
#include "common/send.hpp"
#include "common/spawn.hpp"
#include "common/types.hpp"
#include "live/signoff.hpp"
#include "live/status.hpp"
#include "live/wrapper/echo_fire.hpp"

namespace live::wrapper::orphan {

namespace fs = std::filesystem;

bool self_is_gone(std::string_view self_id) {
    std::error_code ec;
    if (!fs::exists(common::kivery::ready_file(self_id), ec))
        return true;
    const fs::path perch = common::kivery::perch_dir(self_id);
    if (auto parent = common::types::get_parent_pid_from_info(perch))
        return !common::types::is_process_alive(*parent);
    if (auto pid = common::types::get_pid_from_info(perch))
        return !common::types::is_process_alive(*pid);
    return false;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    auto text = common::files::read_file(common::kivery::info_file(self_id));
    if (!text)
        return std::nullopt;
    auto info = common::types::parse_info_json(*text);
    if (!info || info->session_id.empty())
        return std::nullopt;
    return info->session_id;
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
    return echo_fire::build_inner_argv(session_uuid, self_id, psyche_id, true, false);
}

DispatchOutcome dispatch_orphan_fire(const RunChild& run, const fs::path& exe, const std::vector<std::string>& args) {
    platform::ChildSpec spec;
    spec.program = exe.string();
    spec.args = args;
    auto r = run(spec);
    if (!r)
        return SpawnFailed{common::spawn::describe(r.error())};
    return Captured{r->exit_code, r->out.size(), r->err.size()};
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

}  // namespace live::wrapper::orphan

namespace fs = std::filesystem;

bool live::wrapper::WrapperState::check_orphan() {
    if (!orphan::self_is_gone(self_id))
        return false;

    // Self's last stretch reaches the Psyche even if Self comes back below.
    if (auto session = self_session_to_summarise("orphan-path")) {
        log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const auto args = orphan::build_orphan_fire_args(*session, self_id, psyche_id);
        const auto outcome = orphan::dispatch_orphan_fire(seams.run_child, exe, args);
        if (const auto* c = std::get_if<orphan::Captured>(&outcome))
            log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}", c->exit_code,
                            c->stdout_bytes, c->stderr_bytes));
        else
            log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                            std::get<orphan::SpawnFailed>(outcome).reason));
    }

    log("Self parent session is gone (orphan detected via parent_pid), entering grace period before INIT_SIGNOFF");
    seams.sleep(orphan::ORPHAN_GRACE);
    if (!orphan::self_is_gone(self_id)) {
        log("Self parent recovered during grace period, continuing normally");
        return orphan::classify_orphan_return(false);
    }
    log("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
    const std::string envelope = live::signoff::compose_init_signoff_payload(live::status::now_rfc3339_local(),
                                                                             common::git::stamp(), std::nullopt);
    std::error_code ec;
    if (fs::exists(common::kivery::ready_file(psyche_id), ec)) {
        // Whatever the messaging layer does, the wrapper still gets to stop.
        try {
            common::send::deliver_body_anonymous(psyche_id, envelope);
        } catch (...) {
        }
    }
    return orphan::classify_orphan_return(true);
}

