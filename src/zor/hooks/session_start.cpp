#include "zor/hooks/session_start.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_index.hpp"
#include "common/core/process.hpp"
#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
#include "zor/hooks/auto_pick.hpp"
#include "zor/hooks/env_file.hpp"
#include "zor/hooks/follow_session.hpp"
#include "zor/hooks/io.hpp"
#include "zor/hooks/live_self.hpp"
#include "zor/hooks/primer.hpp"
#include "zor/hooks/prior_session.hpp"
#include "zor/hooks/resume.hpp"
#include "zor/hooks/settings_sync.hpp"
#include "zor/hooks/version_trampoline.hpp"

namespace zor::hooks::session_start {

using common::events::hook_output::find_perch_by_parent_pid;
using common::events::hook_output::find_perch_by_session;
using common::core::perch_index::Summary;
using common::events::hook_output::SelfPerch;

void refresh_info_json_session_id(std::string_view input) { refresh_info_json_session_id(input, std::nullopt); }

void refresh_info_json_session_id(std::string_view input, const std::optional<std::vector<SelfPerch>>& selves) {
    auto session_id = io::non_empty_text_key(input, "session_id");
    if (!session_id)
        return;
    auto id = find_perch_by_session(*session_id, selves ? &*selves : nullptr);
    if (!id)
        id = selves ? find_perch_by_parent_pid(*selves) : find_perch_by_parent_pid();
    if (id)
        if (auto patched = common::events::hook_output::patch_session_id(*id, *session_id,
                                                                         common::core::process::get_parent_pid());
            !patched)
            std::cerr << "[zor] WARNING: the session id of perch " << *id << " is not recorded: " << patched.error()
                      << std::endl;
}

std::string reorientation_block(std::string_view id, bool live) {
    std::string out = fmt::format(
        "<orbalt-reorientation id=\"{0}\" live=\"{1}\">\n"
        "The conversation was just cleared or compacted. You are still the zor agent \"{0}\", and its perch "
        "stays active: do not set up a new one.\n",
        id, live ? "true" : "false");
    if (live)
        out += fmt::format(
            "You are Self. Your Psyche ({0}-psyche) keeps running in the background and may send you an echo "
            "commune of the session that just ended.\n"
            "- Reload your live context: $LIVE psyche-download {0}\n"
            "- Save context: $LIVE context-save {0} <summary>\n",
            id);
    out += fmt::format(
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zor_messages> XML (PreToolUse hook). "
        "Process and reply with $ZOR reply.\n"
        "- Send messages: $ZOR send <target> {0}\n"
        "</orbalt-reorientation>",
        id);
    return out;
}

void inject_reorientation(std::string_view id, bool live) {
    (void)io::write_stdout(io::hook_specific_output("SessionStart", reorientation_block(id, live)));
}

bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior) {
    return inject_reorientation_if_needed(input, prior, std::nullopt);
}

bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior,
                                    const std::optional<std::vector<SelfPerch>>& selves) {
    if (input.empty())
        return false;
    auto agent_type = io::text_key(input, "agent_type");
    auto source = io::text_key(input, "source");
    if (!agent_type || !source)
        return false;  // unreadable
    if (*agent_type)
        return false;
    if (io::env_present("CLAUDE_CODE_TEAM_NAME"))
        return false;
    if (*source != "clear" && *source != "compact")
        return false;
    const std::string& token = **source;

    std::optional<std::string> id;
    if (auto env_session = io::env_non_empty("ZOR_SESSION_ID"))
        id = common::events::hook_output::find_perch_recording_session(*env_session);  // may be stale: change nothing
    if (!id)
        id = selves ? find_perch_by_parent_pid(*selves) : find_perch_by_parent_pid();
    if (!id)
        return false;

    bool live = false;
    if (auto info = common::core::records::read_info_json(common::core::kivery::info_file(*id)))
        live = live_self::counts_as_live(*id, *info);
    inject_reorientation(*id, live);
    // Only once the agent has its bearings: the Psyche's brief follows them.
    if (live && prior)
        prior_session::dispatch_fire_echo_commune(*id, *prior, token);
    return true;
}

namespace {

// `text` without its final line feed.
std::string_view without_line_end(std::string_view text) {
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

}  // namespace

int run() {
    env_file::write_env_vars();  // before the input is read
    // Input over the caps is no hook input: every step reads it as
    // unreadable, and the session still gets the rest of its start.
    const auto read = io::read_stdin();
    if (!read)
        std::cerr << "[zor] " << read.error() << std::endl;
    const std::string input = read.value_or(std::string());
    env_file::write_session_id(input);
    // On a home tree it can't have, the session still gets its environment,
    // its version and its settings; only the steps that use the tree are left out.
    const bool home = io::home_usable("[zor] ");
    std::vector<std::pair<std::string, common::core::records::InfoJson>> perches;
    std::optional<std::vector<SelfPerch>> selves;
    std::optional<std::string> attached, prior;
    if (home) {
        // One listing for every step, of the perches any of them can use: those
        // of this session or of this coding-agent process, and those the resume
        // step takes. Only those records are read.
        const auto session_id = io::non_empty_text_key(input, "session_id");
        const auto ancestor = common::core::process::get_parent_pid();
        perches = common::core::perch_index::perches_where([&](std::string_view, const Summary& s) {
            return resume::may_resume(s, ancestor) ||
                   (session_id && common::events::hook_output::is_self_kind(s.state) && s.session_id == *session_id);
        }).perches;
        // A session resumed under a new process takes its perch along first:
        // every later step then finds the perch as this process's.
        if (session_id)
            for (const auto& failed : follow_session::follow_resumed_session(*session_id, ancestor, perches).failures)
                std::cerr << "[zor] WARNING: perch " << failed << "; it did not follow the resumed session"
                          << std::endl;
        selves = common::events::hook_output::self_perches_of(perches);
        attached = find_perch_by_parent_pid(*selves);
        // Before the refresh, which overwrites the id being read.
        prior = prior_session::snapshot_prior_session_id(input, attached);
        refresh_info_json_session_id(input, selves);
    }
    version_trampoline::version_trampoline();
    settings_sync::sync_settings_json();  // after the switch: it mirrors the value the switch left
    if (!home)
        return 0;
    if (inject_reorientation_if_needed(input, prior, selves))
        return 0;
    // The CLI reads a hook's output as one JSON object or as plain text, never
    // a mix: with an auto-pick line, the resume blocks and the primer ride in
    // its context after the auto-pick block; without one, all is plain text.
    // Either way in this order: auto-pick, resume blocks, primer.
    auto primer = primer::take_offer(input);
    const auto spec = auto_pick::offer(input, attached.has_value());
    const std::string resumed = resume::active_perch_context(perches);
    bool shown;
    if (spec) {
        std::string extra(without_line_end(resumed));
        if (primer)
            extra += (extra.empty() ? "" : "\n\n") + *primer;
        shown = auto_pick::emit_auto_pick(*spec, extra);
    } else {
        shown = io::write_stdout(resumed + (primer ? *primer + "\n" : std::string()));
    }
    if (!shown && primer)
        primer::release_offer();
    return 0;
}

int run_command(const cli::commands::Commands::PluginSessionStart&) { return run(); }

}  // namespace zor::hooks::session_start
