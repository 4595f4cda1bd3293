#include "zor/live_lifecycle_cmds.hpp"

#include <iostream>

#include "live/pick_spec.hpp"

namespace zor::live_lifecycle {

int pick_spec_command(const std::optional<std::string>& resolve, std::ostream& out) {
    out << live::pick_spec::build_spec(resolve).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << '\n';
    return 0;
}

int run_pick_spec(const cli::LiveCommands::PickSpec& args) {
    int rc = pick_spec_command(args.resolve, std::cout);
    std::cout.flush();
    return rc;
}

}  // namespace zor::live_lifecycle
