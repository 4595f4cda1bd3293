/*
 * Handlers for the lifecycle members of `zor live`, which start, stop, fork and sign off a Self,
 * send a commune and print the pick spec. Each handler hands its arguments to a library operation.
 * On success it prints a token line such as "STARTED:" or "SIGNED_OFF:" to standard output.
 * Failures go through refuse, and a usage error, such as a bad HAS_PSYCHE or a missing id, uses
 * status 2. Warnings go to standard error, and only a failure the warning itself names raises the
 * status to 1.
 */
#include "zor/live_lifecycle_cmds.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "common/events/hook_output.hpp"
#include "live/commune.hpp"
#include "live/fork.hpp"
#include "live/pick_spec.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/launch.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "cli/refuse.hpp"

namespace zor::live_lifecycle_cmds {

using cli::refuse::refuse;

namespace {

// `live start` of one Self, also after a fork.
int start(const std::string& id, const std::optional<std::uint64_t>& period) {
    // Shared by run_start and run_fork, so both print the same STARTED line with the psyche,
    // wrapper pid, generation, period and session.
    auto r = live::wrapper::launch::start_result(id, period);
    if (!r)
        return refuse(r.error());
    std::cout << "STARTED:" << r->self_id << " psyche=" << r->psyche_id << " pid=" << r->wrapper_pid
              << " gen=" << r->gen << " period=" << r->period << " session=" << r->session_name << std::endl;
    return 0;
}

}  // namespace

// A missing or empty value means yes. Anything else is lowercased and matched exactly, so "YES"
// becomes "yes" and gives true, "Off" gives false, and "maybe" gives nothing for the caller to
// refuse.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return true;
    std::string v = *text;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* yes : {"1", "true", "yes", "y", "on"})
        if (v == yes)
            return true;
    for (const char* no : {"0", "false", "no", "n", "off"})
        if (v == no)
            return false;
    return std::nullopt;
}

int run_signoff(const cli::commands::LiveCommands::Signoff& args) {
    auto flag = parse_has_psyche(args.has_psyche);
    // Nothing comes back only for a present, non-empty text, so dereferencing args.has_psyche in
    // the message is sound.
    if (!flag)
        return refuse(fmt::format("error: HAS_PSYCHE must be yes or no (true/false, 1/0, y/n, on/off), got '{}'",
                                  *args.has_psyche),
                      2);
    // published_session is passed as the function signoff uses to look up the Self's session.
    auto r = live::signoff::signoff_result(args.id, *flag, args.message,
                                            live::wrapper::wrapper_state::published_session);
    if (!r)
        return refuse(r.error());
    // Undelivered and spared warnings leave the status at 0.
    if (r->undelivered)
        std::cerr << "WARNING: " << *r->undelivered << std::endl;
    if (r->spared)
        std::cerr << "WARNING: " << *r->spared << std::endl;
    if (r->unstopped)
        std::cerr << "WARNING: " << *r->unstopped << std::endl;
    std::cout << "SIGNED_OFF:" << args.id << " has_psyche=" << (r->has_psyche ? "true" : "false") << std::endl;
    // The Psyche has its envelope; the agent's own end is what failed.
    return r->unstopped ? 1 : 0;
}

int run_commune(const cli::commands::LiveCommands::Commune& args) {
    std::optional<std::string> id = args.self_id;
    // Without an explicit id, the perch of this session is found through the parent process.
    if (!id || id->empty())
        id = common::events::hook_output::find_perch_by_parent_pid();
    if (!id)
        return refuse("error: live commune needs SELF_ID (no perch found for this session)", 2);
    // The commune body is all of standard input, read up to end of file.
    std::string body{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto r = live::commune::commune_result(*id, body);
    if (!r)
        return refuse(r.error());
    std::cout << (r->delivered ? "COMMUNE_DELIVERED:" : "COMMUNE_QUEUED:") << r->psyche_id << std::endl;
    if (!r->roster_warning.empty())
        std::cerr << "WARNING: " << r->roster_warning << std::endl;
    // The commune itself is queued or delivered; the roster's update is what failed.
    return r->roster_failed ? 1 : 0;
}

int run_start(const cli::commands::LiveCommands::Start& args) { return start(args.id, args.period); }

int run_stop(const cli::commands::LiveCommands::Stop& args) {
    std::vector<std::string> ids;
    if (args.id && !args.id->empty())
        ids.push_back(*args.id);
    else if (args.all)
        ids = live::wrapper::launch::ids_with_wrapper();
    else
        return refuse("error: live stop needs ID or --all", 2);
    int rc = 0;
    for (const auto& one : ids) {
        auto r = live::wrapper::launch::stop_result(one);
        if (!r) {
            // One failing id does not stop the others. rc keeps the status of the most recent
            // refusal.
            rc = refuse(r.error());
            continue;
        }
        if (r->wrapper_pid)
            std::cout << "STOPPED:" << one << " wrapper pid=" << *r->wrapper_pid << std::endl;
        else
            std::cout << "STOPPED:" << one << " (no wrapper running)" << std::endl;
    }
    return rc;
}

int run_fork(const cli::commands::LiveCommands::Fork& args) {
    if (auto r = live::fork::fork_files_only(args.src, args.new_id); !r)
        return refuse(r.error());
    std::cout << "FORKED:" << args.src << " -> " << args.new_id << std::endl;
    // The fork copies files only, so FORKED is already printed if the start that follows refuses.
    return start(args.new_id, args.period);
}

int run_pick_spec(const cli::commands::LiveCommands::PickSpec& args) {
    // Indent -1 gives compact one-line JSON, and replace substitutes invalid UTF-8 instead of
    // throwing.
    std::cout << live::pick_spec::build_spec(args.resolve).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
    return 0;
}

}  // namespace zor::live_lifecycle_cmds
