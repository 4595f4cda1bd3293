#include "zor/live_lifecycle_cmds.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>

#include "common/events/hook_output.hpp"
#include "live/commune.hpp"
#include "live/fork.hpp"
#include "live/pick_spec.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/launch.hpp"

namespace zor::live_lifecycle_cmds {

namespace {

int flushed(int rc) {
    std::cout.flush();
    std::cerr.flush();
    return rc;
}

}  // namespace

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

int signoff_command(const std::string& id, const std::optional<std::string>& has_psyche,
                    const std::optional<std::string>& message, std::ostream& out, std::ostream& err) {
    auto flag = parse_has_psyche(has_psyche);
    if (!flag) {
        err << "error: HAS_PSYCHE must be yes or no (true/false, 1/0, y/n, on/off), got '" << *has_psyche << "'\n";
        return 2;
    }
    auto r = live::signoff::signoff_result(id, *flag, message);
    if (!r) {
        out << r.error() << '\n';
        return 1;
    }
    out << "SIGNED_OFF:" << id << " has_psyche=" << (r->has_psyche ? "true" : "false") << '\n';
    return 0;
}

int run_signoff(const cli::commands::LiveCommands::Signoff& args) {
    return flushed(signoff_command(args.id, args.has_psyche, args.message, std::cout, std::cerr));
}

int commune_command(const std::optional<std::string>& self_id, std::istream& in, std::ostream& out,
                    std::ostream& err) {
    std::optional<std::string> id = self_id;
    if (!id || id->empty())
        id = common::events::hook_output::find_perch_by_parent_pid();
    if (!id) {
        err << "error: live commune needs SELF_ID (no perch found for this session)\n";
        return 2;
    }
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto r = live::commune::commune_result(*id, body);
    if (!r) {
        out << r.error() << '\n';
        return 1;
    }
    out << (r->delivered ? "COMMUNE_DELIVERED:" : "COMMUNE_QUEUED:") << r->psyche_id << '\n';
    return 0;
}

int run_commune(const cli::commands::LiveCommands::Commune& args) {
    return flushed(commune_command(args.self_id, std::cin, std::cout, std::cerr));
}

int start_command(const std::string& id, const std::optional<std::uint64_t>& period, std::ostream& out,
                  std::ostream& err) {
    auto r = live::wrapper::launch::start_result(id, period);
    if (!r) {
        err << r.error() << '\n';
        return 1;
    }
    out << "STARTED:" << r->self_id << " psyche=" << r->psyche_id << " pid=" << r->wrapper_pid << " gen=" << r->gen
        << " period=" << r->period << " session=" << r->session_name << '\n';
    return 0;
}

int run_start(const cli::commands::LiveCommands::Start& args) {
    return flushed(start_command(args.id, args.period, std::cout, std::cerr));
}

int stop_command(const std::optional<std::string>& id, bool all, std::ostream& out, std::ostream& err) {
    std::vector<std::string> ids;
    if (id && !id->empty())
        ids.push_back(*id);
    else if (all)
        ids = live::wrapper::launch::ids_with_wrapper();
    else {
        err << "error: live stop needs ID or --all\n";
        return 2;
    }
    int rc = 0;
    for (const auto& one : ids) {
        auto r = live::wrapper::launch::stop_result(one);
        if (!r) {
            err << r.error() << '\n';
            rc = 1;
            continue;
        }
        if (r->wrapper_pid)
            out << "STOPPED:" << one << " wrapper pid=" << *r->wrapper_pid << '\n';
        else
            out << "STOPPED:" << one << " (no wrapper running)\n";
    }
    return rc;
}

int run_stop(const cli::commands::LiveCommands::Stop& args) {
    return flushed(stop_command(args.id, args.all, std::cout, std::cerr));
}

int fork_command(const cli::commands::LiveCommands::Fork& args, std::ostream& out, std::ostream& err) {
    if (auto r = live::fork::fork_files_only(args.src, args.new_id); !r) {
        err << r.error() << '\n';
        return 1;
    }
    out << "FORKED:" << args.src << " -> " << args.new_id << '\n';
    return start_command(args.new_id, args.period, out, err);
}

int run_fork(const cli::commands::LiveCommands::Fork& args) { return flushed(fork_command(args, std::cout, std::cerr)); }

int pick_spec_command(const std::optional<std::string>& resolve, std::ostream& out) {
    out << live::pick_spec::build_spec(resolve).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << '\n';
    return 0;
}

int run_pick_spec(const cli::commands::LiveCommands::PickSpec& args) { return flushed(pick_spec_command(args.resolve, std::cout)); }

}  // namespace zor::live_lifecycle_cmds
