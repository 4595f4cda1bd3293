#pragma once
// What a wrapper hands its successor when a newer executable takes over:
// the command line and the environment (the state file and the pid file are
// written by WrapperState::perform_wrapper_handoff).

#include <string>
#include <vector>

#include "common/core/spawn.hpp"
#include "live/wrapper/wrapper.hpp"

namespace live::wrapper::wrapper_handoff {

// "_psyche-wrapper", Self, the configured period (never a pending override),
// the generation unchanged, the session name.
std::vector<std::string> successor_args(const wrapper::WrapperState& state);

// `env` without any ZOZ_WRAPPER_HANDOFF (names compared the platform's way),
// then ZOZ_WRAPPER_HANDOFF=1.
common::core::spawn::EnvList successor_environment(common::core::spawn::EnvList env);

}  // namespace live::wrapper::wrapper_handoff
