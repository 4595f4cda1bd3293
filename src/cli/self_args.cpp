/*
 * Builds the argument lists zor passes when it starts itself again. Each list begins with a
 * command name, and its values go through with_values. The program path is never included. Each
 * shape has to match the ArgSpec list that command_tree declares for that command.
 */
#include "cli/self_args.hpp"

#include "common/core/spawn.hpp"

namespace cli::self_args {

using common::core::spawn::with_values;

std::vector<std::string> inner_poll_args(const std::string& psyche_id, std::uint64_t pulse_interval_secs) {
    return with_values({"poll"}, {psyche_id, "listen"},
                       {"--psyche", "--pulse-interval", std::to_string(pulse_interval_secs), "--once"});
}

std::vector<std::string> psyche_wrapper_args(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                                             const std::string& session_name) {
    // Period and generation go out as decimal text, which `_psyche-wrapper` declares as U64 and
    // U32 positionals.
    return with_values({"_psyche-wrapper"}, {self_id, std::to_string(period), std::to_string(gen), session_name});
}

std::vector<std::string> echo_commune_args(bool force, bool forward_to_self, const std::string& session_uuid,
                                           const std::string& self_id, const std::string& psyche_id) {
    // Each flag is added only when true, so a false value leaves nothing on the line.
    std::vector<std::string> head{"_echo-commune"};
    if (force) head.push_back("--force");
    if (forward_to_self) head.push_back("--forward-to-self");
    return with_values(std::move(head), {session_uuid, self_id, psyche_id});
}

}  // namespace cli::self_args
