/*
 * Decides from the record's state first: Live is enough, any state other than Listener is not, and
 * a listener also needs valid ids, the Psyche's ready file and a running wrapper.
 */
#include "zor/hooks/live_self.hpp"

#include <filesystem>
#include <string>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "live/wrapper/launch.hpp"

namespace zor::hooks::live_self {

using common::core::records::PerchState;

bool counts_as_live(std::string_view self_id, const common::core::records::InfoJson& record) {
    if (record.state == PerchState::Live)
        return true;
    if (record.state != PerchState::Listener)
        return false;
    const std::string psyche_id = std::string(self_id) + "-psyche";
    if (!common::core::id_validate::validate_id(self_id) || !common::core::id_validate::validate_id(psyche_id))
        return false;
    std::error_code ec;
    // An error from the existence check leaves it false, so it counts as no ready marker.
    if (!std::filesystem::exists(common::core::kivery::ready_file(psyche_id), ec))
        return false;
    // The recorded-process check of the pid file: a stopped, crashed or
    // foreign process makes no Psyche.
    return live::wrapper::launch::running_wrapper(self_id).has_value();
}

}  // namespace zor::hooks::live_self
