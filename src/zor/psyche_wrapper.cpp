#include "zor/psyche_wrapper.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "live/wrapper/wrapper.hpp"

namespace zor::psyche_wrapper {

int run(const cli::Commands::PsycheWrapper& args) {
    if (!common::id_validate::validate_id(args.self_id) || !common::id_validate::validate_id(args.self_id + "-psyche")) {
        std::cerr << "INVALID_ID:" << args.self_id << std::endl;
        return 2;
    }
    if (args.period == 0) {
        std::cerr << "error: PERIOD must be at least 1 second" << std::endl;
        return 2;
    }
    // Read once, then gone: the CLI runs and polls we start are no successors.
    const std::string handoff_env(common::handoff::WRAPPER_HANDOFF_ENV);
    const char* handoff = std::getenv(handoff_env.c_str());
    const bool successor = handoff && std::string_view(handoff) == "1";
    ::unsetenv(handoff_env.c_str());
    // Detached from any terminal; a vanished reader must not kill us either.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    live::wrapper::WrapperState state(args.self_id, args.period, args.gen, args.session_name, successor);
    state.run();
    return 0;
}

}  // namespace zor::psyche_wrapper
