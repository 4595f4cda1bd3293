#include "zor/dispatch.hpp"

#include <cstdio>
#include <exception>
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

void print_to(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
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
    return r->handler(cmd);
}

int main(const std::vector<std::string>& args) {
    auto parsed = cli::parse::Cli::try_parse_from(args);
    if (!parsed) {
        const cli::error::Error& e = parsed.error();
        print_to(e.use_stderr() ? stderr : stdout, e.rendered);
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
