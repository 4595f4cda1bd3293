/*
 * Decides whether a SessionStart hook offers the auto-pick block, and builds it. offer captures
 * which gating environment variables are set, reads source and agent_type from the hook input,
 * runs them through should_emit_auto_pick and, on a pass, returns the compact pick spec JSON.
 * auto_pick_line wraps a spec in the zoz-live-auto-pick tags, adds any extra text and makes it
 * SessionStart hookSpecificOutput.
 */
#include "zor/hooks/auto_pick.hpp"

#include "common/core/json.hpp"
#include "common/events/hook_output.hpp"
#include "live/pick_spec.hpp"
#include "zor/hooks/io.hpp"

namespace zor::hooks::auto_pick {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
    // The aggregate is initialised by position, so the flags must stay in the struct's field
    // order.
    return AutoPickEnvSnapshot{
        io::env_present("ZOR_HANDOFF_CHILD"), io::env_present("ZOZ_TRAMPOLINE_GUARD"),
        io::env_present("ZOR_ECHO_COMMUNE"),  io::env_present("ZOR_SKIP_RESUME"),
        io::env_present("CLAUDE_CODE_TEAM_NAME"),
    };
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
    auto source = io::text_key(input, "source");
    auto agent_type = io::text_key(input, "agent_type");
    // Unless both keys yield a value, the default-constructed input is returned.
    if (!source || !agent_type)
        return {};
    return {*source, *agent_type};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch) {
    if (input.source != "startup")
        return false;
    if (input.agent_type)
        return false;
    if (env.handoff_child || env.trampoline_guard)
        return false;
    if (env.echo_commune)
        return false;
    if (env.skip_resume || env.team_name)
        return false;
    // Only a startup source with no agent type, none of the flags set and no active perch for the
    // parent process passes.
    return !parent_pid_has_active_perch;
}

std::string auto_pick_block(std::string_view pick_spec_json) {
    return "<zoz-live-auto-pick>\n" + std::string(pick_spec_json) + "\n</zoz-live-auto-pick>";
}

std::string auto_pick_line(std::string_view pick_spec_json, std::string_view extra) {
    std::string context = auto_pick_block(pick_spec_json);
    // The extra text follows after a blank line, and only when it is non-empty.
    if (!extra.empty())
        context += "\n\n" + std::string(extra);
    return io::hook_specific_output("SessionStart", context);
}

bool emit_auto_pick(std::string_view pick_spec_json, std::string_view extra) {
    return io::write_stdout(auto_pick_line(pick_spec_json, extra));
}

std::optional<std::string> offer(std::string_view input) {
    // Looked up every time, also when an earlier gate rejects.
    return offer(input, common::events::hook_output::find_perch_by_parent_pid().has_value());
}

std::optional<std::string> offer(std::string_view input, bool attached) {
    auto env = AutoPickEnvSnapshot::capture();
    auto source = parse_auto_pick_source_input(input);
    if (!should_emit_auto_pick(env, source, attached))
        return std::nullopt;
    return common::core::json::dump_compact(live::pick_spec::build_spec(std::nullopt));
}

}  // namespace zor::hooks::auto_pick
