#include "live/wrapper/wrapper_handoff.hpp"

#include "live/wrapper/handoff.hpp"

namespace live::wrapper::wrapper_handoff {

std::vector<std::string> wrapper_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                      std::string_view session_name) {
    return common::core::spawn::with_values(
        {"_psyche-wrapper"}, {std::string(self_id), std::to_string(period), std::to_string(gen), std::string(session_name)});
}

std::vector<std::string> successor_args(const wrapper::WrapperState& state) {
    return wrapper_args(state.self_id, state.period, state.gen, state.session_name);
}

common::core::spawn::EnvList successor_environment(common::core::spawn::EnvList env) {
    std::erase_if(env, [](const auto& kv) {
        return live::wrapper::handoff::env_key_eq(kv.first, live::wrapper::handoff::WRAPPER_HANDOFF_ENV);
    });
    env.emplace_back(std::string(live::wrapper::handoff::WRAPPER_HANDOFF_ENV), "1");
    return env;
}

}  // namespace live::wrapper::wrapper_handoff
