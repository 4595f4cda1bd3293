#pragma once
// What a wrapper hands its successor when a newer executable takes over:
// the command line and the environment (the state file and the pid file are
// written by WrapperState::perform_wrapper_handoff).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/spawn.hpp"
#include "live/wrapper/wrapper.hpp"

namespace live::wrapper::wrapper_handoff {

// The wrapper's command line: "_psyche-wrapper", Self, period, generation,
// session name (with a "--" before the values when Self begins with '-').
std::vector<std::string> wrapper_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                      std::string_view session_name);

// The wrapper's command line for Self, the configured period (never a pending override),
// the generation unchanged, the session name.
std::vector<std::string> successor_args(const wrapper::WrapperState& state);

// `env` without any ZOZ_WRAPPER_HANDOFF (names compared the platform's way),
// then ZOZ_WRAPPER_HANDOFF=1.
common::core::spawn::EnvList successor_environment(common::core::spawn::EnvList env);

}  // namespace live::wrapper::wrapper_handoff
