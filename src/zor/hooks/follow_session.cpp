#include "zor/hooks/follow_session.hpp"

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/events/hook_output.hpp"
#include "common/msg/listener.hpp"
#include "live/wrapper/orphan.hpp"

namespace zor::hooks::follow_session {

using common::core::records::InfoJson;

std::optional<std::string> follow_resumed_session(std::string_view session_id, std::optional<std::uint32_t> process,
                                                  Perches& perches) {
    if (session_id.empty() || !process)
        return std::nullopt;
    for (auto& [id, info] : perches) {
        if (!common::events::hook_output::is_self_kind(info.state) || info.session_id != session_id)
            continue;
        if (!info.parent_pid || info.parent_pid == process || !common::core::id_validate::validate_id(id))
            continue;
        if (!live::wrapper::orphan::recorded_session_gone(info))
            continue;
        const auto gone = info.parent_pid;
        const auto now = common::core::time::now_epoch_secs();
        bool followed = false;
        // Read afresh: a setup that took the perch meanwhile keeps it.
        common::msg::listener::rewrite_info(common::core::kivery::info_file(id), [&](InfoJson& stored) {
            if (stored.session_id != session_id || stored.parent_pid != gone)
                return;
            common::core::records::name_session_process(stored, process, now);
            info = stored;
            followed = true;
        });
        if (followed)
            return id;
    }
    return std::nullopt;
}

}  // namespace zor::hooks::follow_session
