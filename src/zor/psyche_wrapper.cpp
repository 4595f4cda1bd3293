#include "zor/psyche_wrapper.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include "common/core/id_validate.hpp"
#include "common/core/refusal.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/wrapper.hpp"
#include "cli/refuse.hpp"

namespace zor::psyche_wrapper {

namespace {

// `live stop` ends the wrapper with SIGTERM: the child it waits for (in a
// session of its own) gets it too, and the loop leaves through its clean-up
// once that child has ended (its group's watcher gives it a grace, then
// ends what is left), so a poll unregisters and a long CLI run does not
// outlive the wrapper. Only the flag and the signal here.
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");

void on_stop(int) {
    const int saved = errno;
    live::wrapper::wrapper::stop_requested.store(true);
    const int child = live::wrapper::wrapper::running_child.load();
    if (child > 0)
        ::kill(-child, SIGTERM);
    errno = saved;
}

}  // namespace

int run(const cli::commands::Commands::PsycheWrapper& args) {
    if (!common::core::id_validate::validate_id(args.self_id) || !common::core::id_validate::validate_id(args.self_id + "-psyche"))
        return cli::refuse::refuse(common::core::refusal::invalid_id(args.self_id), 2);
    if (args.period == 0)
        return cli::refuse::refuse("error: PERIOD must be at least 1 second", 2);
    // Read once, then gone: the CLI runs and polls we start are no successors.
    const std::string handoff_env(live::wrapper::handoff::WRAPPER_HANDOFF_ENV);
    const char* handoff = std::getenv(handoff_env.c_str());
    const bool successor = handoff && std::string_view(handoff) == "1";
    ::unsetenv(handoff_env.c_str());
    // Detached from any terminal; a vanished reader must not kill us either.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT})
        ::sigaction(sig, &stop, nullptr);

    live::wrapper::wrapper::WrapperState state(args.self_id, args.period, args.gen, args.session_name, successor);
    state.run();
    return 0;
}

}  // namespace zor::psyche_wrapper
