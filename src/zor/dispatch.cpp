#include "zor/dispatch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <type_traits>

#include <fmt/format.h>

#include "cli/parse.hpp"
#include "cli/refuse.hpp"
#include "common/core/kivery.hpp"

// ---- Handlers (one include per wired command) ----
#include "zor/cleanup.hpp"
#include "zor/doctor.hpp"
#include "zor/echo/commune.hpp"
#include "zor/hooks/idle.hpp"
#include "zor/hooks/pending.hpp"
#include "zor/hooks/session_start.hpp"
#include "zor/hooks/resume.hpp"
#include "zor/hooks/version_changelog.hpp"
#include "zor/live_lifecycle_cmds.hpp"
#include "zor/new_alarm.hpp"
#include "zor/poll.hpp"
#include "zor/psyche_wrapper.hpp"
#include "zor/send.hpp"

#include "zor/live_context_cmds.hpp"
// ---- end of Handlers ----

namespace zor::dispatch {

namespace {

using Handler = int (*)(const cli::commands::Commands&);

template <class T, class V>
struct is_alternative;
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

template <class F>
struct arg_of;
template <class R, class A>
struct arg_of<R (*)(A)> {
    using type = std::remove_cvref_t<A>;
};

// Adapts a typed handler to the table: picks its argument struct out of the value.
template <auto F>
int via(const cli::commands::Commands& c) {
    using T = typename arg_of<decltype(F)>::type;
    if constexpr (is_alternative<T, cli::commands::LiveCommands::Value>::value)
        return F(std::get<T>(std::get<cli::commands::Commands::Live>(c.value).command.value));
    else
        return F(std::get<T>(c.value));
}

struct Route {
    std::string_view path;
    Handler handler;
    // A hook of the CLI's judges the home tree itself: on one it can't have,
    // it still does what it can and lets the CLI's turn go on.
    bool hook = false;
};
constexpr bool HOOK = true;

// clang-format off
const Route ROUTES[] = {
    {"setup", nullptr},

    {"poll", via<&zor::poll::run>},

    {"send", via<&zor::send::run>},

    {"ring", nullptr},

    {"list", nullptr},

    {"whoami", nullptr},

    {"stop", nullptr},

    {"cleanup-session", via<&zor::cleanup::run>},

    {"wfk-setup", nullptr},

    {"reboot", nullptr},

    {"signoff", nullptr},

    {"stash", nullptr},

    {"reply", nullptr},

    {"session-resume", via<&zor::hooks::resume::run>, HOOK},

    {"plugin-session-start", via<&zor::hooks::session_start::run_command>, HOOK},

    {"live start", via<&zor::live_lifecycle_cmds::run_start>},

    {"live stop", via<&zor::live_lifecycle_cmds::run_stop>},

    {"live list", nullptr},

    {"live commune", via<&zor::live_lifecycle_cmds::run_commune>},

    {"live pulse-wait", nullptr},

    {"live list-psyches", nullptr},

    {"live context-save", via<&zor::live_context_cmds::context_save>},

    {"live psyche-download", via<&zor::live_context_cmds::psyche_download>},

    {"live clear-psyche", nullptr},

    {"live suppress-drift", via<&zor::live_context_cmds::suppress_drift>},

    {"live revive", nullptr},

    {"live boot-spine", nullptr},

    {"live signoff", via<&zor::live_lifecycle_cmds::run_signoff>},

    {"live amend-signoff", via<&zor::live_context_cmds::amend_signoff>},

    {"live fork", via<&zor::live_lifecycle_cmds::run_fork>},

    {"live pick-spec", via<&zor::live_lifecycle_cmds::run_pick_spec>},

    {"new-alarm", via<&zor::new_alarm::run>},

    {"version-remind", via<&zor::hooks::version_changelog::run>},

    {"hook-subagent-start", nullptr},

    {"hook-subagent-stop", nullptr},

    {"list-working", nullptr},

    {"_psyche-wrapper", via<&zor::psyche_wrapper::run>},

    {"_spine-wrapper", nullptr},

    {"_touch-wrapper", nullptr},

    {"hook-check", via<&zor::hooks::pending::run_check>, HOOK},

    {"hook-idle", via<&zor::hooks::idle::run>, HOOK},

    {"hook-prompt", via<&zor::hooks::pending::run_prompt>, HOOK},

    {"doctor", via<&zor::doctor::run>},

    {"_echo-commune", via<&zor::echo::commune::run>},
};
// clang-format on

const Route* find_route(std::string_view path) {
    for (const auto& r : ROUTES)
        if (r.path == path) return &r;
    return nullptr;
}

// False when `text` could not be written whole.
bool print_to(std::FILE* f, const std::string& text) {
    const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fflush(f) == 0 && whole;
}

// Whether all a command printed on standard output reached it: flushed now,
// and no write failed on the way (the stream keeps its error). With the
// errno of the last write when that is what failed.
bool answer_written(int& err) {
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    err = errno;
    return flushed && !std::ferror(stdout) && !std::cout.bad();
}

// A command whose answer was lost (standard output closed or full) failed,
// whatever it found: the caller never saw it. A hook keeps its status, so
// the CLI's turn goes on.
int with_answer_checked(const Route& route, int status) {
    int err = 0;
    if (route.hook || answer_written(err))
        return status;
    const std::string why = err ? fmt::format(": {}", std::strerror(err)) : std::string();
    std::fputs(fmt::format("zor: {}: its answer could not be written to standard output{}\n", route.path, why).c_str(),
               stderr);
    return status == 0 ? 1 : status;
}

}  // namespace

std::string route_of(const cli::commands::Commands& cmd) {
    if (const auto* live = std::get_if<cli::commands::Commands::Live>(&cmd.value))
        return "live " + std::string(live->command.name());
    return std::string(cmd.name());
}

std::vector<std::string_view> routes() {
    std::vector<std::string_view> out;
    for (const auto& r : ROUTES) out.push_back(r.path);
    return out;
}

int run(const cli::commands::Commands& cmd) {
    const std::string route = route_of(cmd);
    const Route* r = find_route(route);
    if (!r || !r->handler)
        return cli::refuse::refuse(fmt::format("zor: '{}' is not available in this build", route));
    // The home root once, before any command: the path helpers then never meet a home they can't have.
    if (!r->hook)
        if (auto home = common::core::kivery::home_root(); !home)
            return cli::refuse::refuse(home.error());
    return with_answer_checked(*r, r->handler(cmd));
}

int main(const std::vector<std::string>& args) {
    auto parsed = cli::parse::Cli::try_parse_from(args);
    if (!parsed) {
        const cli::error::Error& e = parsed.error();
        // Help or a version nobody could read is no answer either.
        if (!print_to(e.use_stderr() ? stderr : stdout, e.rendered) && e.exit_code() == 0) {
            std::fputs("zor: its answer could not be written to standard output\n", stderr);
            return 1;
        }
        return e.exit_code();
    }
    if (!parsed->command) {
        // Only reachable through lines like `zor --`: nothing to run.
        const cli::tree::CommandSpec top = cli::parse::Cli::tree();
        print_to(stderr, cli::tree::render_help(top, top.name));
        return 2;
    }
    try {
        return run(*parsed->command);
    } catch (const std::exception& ex) {
        return cli::refuse::refuse(fmt::format("zor: {} failed: {}", route_of(*parsed->command), ex.what()));
    }
}

}  // namespace zor::dispatch
