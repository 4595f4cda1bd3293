#include "live/wrapper/wrapper_handoff.hpp"

#include <fmt/format.h>

#include "common/handoff.hpp"
#include "common/kivery.hpp"
#include "common/spawn.hpp"
#include "common/wrapper_state.hpp"
#include "live/start.hpp"
#include "live/wrapper/lifecycle.hpp"

namespace live::wrapper::wrapper_handoff {

std::vector<std::string> successor_args(const WrapperState& state) {
    return {"_psyche-wrapper", state.self_id, std::to_string(state.period), std::to_string(state.gen),
            state.session_name};
}

platform::EnvList successor_environment(platform::EnvList env) {
    std::erase_if(env, [](const auto& kv) {
        return common::handoff::env_key_eq(kv.first, common::handoff::WRAPPER_HANDOFF_ENV);
    });
    env.emplace_back(std::string(common::handoff::WRAPPER_HANDOFF_ENV), "1");
    return env;
}

}  // namespace live::wrapper::wrapper_handoff

namespace fs = std::filesystem;

bool live::wrapper::WrapperState::perform_wrapper_handoff(const fs::path& target) {
    // Written before anything of the new executable runs: the successor
    // resumes this session instead of starting one.
    const common::wrapper_state::WrapperHandoffState state{session_uuid, gen,
                                                           lifecycle::instant_to_epoch(last_fresh_launch)};
    if (auto r = common::wrapper_state::write_wrapper_state(psyche_id, state); !r)
        log(fmt::format("HANDOFF wrapper: state write failed: {}", r.error().message()));

    platform::ChildSpec spec;
    spec.program = target.string();
    spec.args = wrapper_handoff::successor_args(*this);
    spec.env = wrapper_handoff::successor_environment(common::spawn::current_environment());
    auto pid = seams.spawn_detached(spec);
    if (!pid) {
        log("HANDOFF wrapper: spawn_detached returned err");
        return false;
    }
    // Only a hint for `live stop` and the health loop: a failure ends nothing.
    if (auto file = live::start::psyche_wrapper_pid_file(self_id)) {
        if (auto r = common::kivery::atomic_write_string(*file, std::to_string(*pid)); !r)
            log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", file->string(), r.error().message()));
    }
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
    return true;
}

