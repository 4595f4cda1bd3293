#pragma once
// Argument lists that zor builds to run itself (without the program path).
// Each is parsed back by the command tree in tests, so the builder and the
// parser cannot drift apart.

#include <cstdint>
#include <string>
#include <vector>

namespace cli::self_args {

// The Psyche wrapper's one-shot inner poll:
// poll <psyche_id> listen --psyche --pulse-interval <secs> --once
std::vector<std::string> inner_poll_args(const std::string& psyche_id, std::uint64_t pulse_interval_secs);

// The wrapper's hand-off successor: _psyche-wrapper <self_id> <period> <gen> <session_name>
std::vector<std::string> psyche_wrapper_args(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                                             const std::string& session_name);

// The summariser run: _echo-commune [--force] [--forward-to-self] <session_uuid> <self_id> <psyche_id>
std::vector<std::string> echo_commune_args(bool force, bool forward_to_self, const std::string& session_uuid,
                                           const std::string& self_id, const std::string& psyche_id);

}  // namespace cli::self_args
