/*
 * Builds the command line and the environment for a successor wrapper, taken from the current
 * wrapper state and from the parent's environment.
 */
#include "live/wrapper/wrapper_handoff.hpp"

#include "live/wrapper/handoff.hpp"

namespace live::wrapper::wrapper_handoff {

std::vector<std::string> successor_args(const wrapper::WrapperState& state) {
    return {"_psyche-wrapper", state.self_id, std::to_string(state.period), std::to_string(state.gen),
            state.session_name};
}

common::core::spawn::EnvList successor_environment(common::core::spawn::EnvList env) {
    // Every inherited hand-off entry is removed first, so the successor gets a single flag set to
    // 1 and not a leftover value.
    std::erase_if(env, [](const auto& kv) {
        return live::wrapper::handoff::env_key_eq(kv.first, live::wrapper::handoff::WRAPPER_HANDOFF_ENV);
    });
    env.emplace_back(std::string(live::wrapper::handoff::WRAPPER_HANDOFF_ENV), "1");
    return env;
}

}  // namespace live::wrapper::wrapper_handoff
