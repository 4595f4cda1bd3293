#include "cli/self_args.hpp"

namespace cli::self_args {

namespace {
// Options go first; when a positional value could be read as an option (an
// agent id may begin with "-"), a "--" ends the options before the values.
std::vector<std::string> with_positionals(std::vector<std::string> head, std::vector<std::string> values) {
    for (const auto& v : values)
        if (!v.empty() && v[0] == '-') {
            head.push_back("--");
            break;
        }
    head.insert(head.end(), values.begin(), values.end());
    return head;
}
}  // namespace

std::vector<std::string> inner_poll_args(const std::string& psyche_id, std::uint64_t pulse_interval_secs) {
    const std::string secs = std::to_string(pulse_interval_secs);
    if (psyche_id.empty() || psyche_id[0] != '-')
        return {"poll", psyche_id, "listen", "--psyche", "--pulse-interval", secs, "--once"};
    return with_positionals({"poll", "--psyche", "--pulse-interval", secs, "--once"}, {psyche_id, "listen"});
}

std::vector<std::string> psyche_wrapper_args(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                                             const std::string& session_name) {
    return with_positionals({"_psyche-wrapper"},
                            {self_id, std::to_string(period), std::to_string(gen), session_name});
}

std::vector<std::string> echo_commune_args(bool force, bool forward_to_self, const std::string& session_uuid,
                                           const std::string& self_id, const std::string& psyche_id) {
    std::vector<std::string> head{"_echo-commune"};
    if (force) head.push_back("--force");
    if (forward_to_self) head.push_back("--forward-to-self");
    return with_positionals(std::move(head), {session_uuid, self_id, psyche_id});
}

}  // namespace cli::self_args
