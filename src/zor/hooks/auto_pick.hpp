#pragma once
// The auto-pick offer of a session start: on a fresh start of a session that
// no agent is attached to yet, one hook-output line carrying the working
// directory's pick spec. Every other session gets nothing on either stream.

#include <optional>
#include <string>
#include <string_view>

namespace zor::hooks::auto_pick {

// Which of the five marker variables are set (to any value, empty included).
struct AutoPickEnvSnapshot {
    bool handoff_child = false;     // ZOR_HANDOFF_CHILD
    bool trampoline_guard = false;  // ZOZ_TRAMPOLINE_GUARD
    bool echo_commune = false;      // ZOR_ECHO_COMMUNE
    bool skip_resume = false;       // ZOR_SKIP_RESUME
    bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

    // Reads the five variables once.
    static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};

// Both keys of the hook input; both absent for input that can't be read into
// them (not JSON, a key twice, a key of another type). Never fails.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view input);

// Pure: "startup", no agent_type, no hand-off or version successor, not the
// summariser, not scripted or a team member, no perch attached yet.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch);

// The <zoz-live-auto-pick> element around the pick JSON.
std::string auto_pick_block(std::string_view pick_spec_json);
// The one-line hookSpecificOutput object, with its line feed. `extra` (the
// resume blocks, the primer) rides in the same context after a blank line:
// the CLI reads a hook's output as one JSON object or as plain text, never a mix.
std::string auto_pick_line(std::string_view pick_spec_json, std::string_view extra = {});
// Prints auto_pick_line on standard output, nothing on standard error; false
// when it could not be written whole.
bool emit_auto_pick(std::string_view pick_spec_json, std::string_view extra = {});

// Capture, parse, look up the perch and decide: on yes the working
// directory's pick spec as compact JSON, else nothing.
std::optional<std::string> offer(std::string_view input);
// With whether this process's perch was already looked up.
std::optional<std::string> offer(std::string_view input, bool attached);

}  // namespace zor::hooks::auto_pick
