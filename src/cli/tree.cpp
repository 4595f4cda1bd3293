/*
 * Builds the zor command tree as plain CommandSpec and ArgSpec values, renders help and usage text
 * from that tree, and converts decimal arguments strictly. Small builders in an anonymous
 * namespace each return a filled-in spec by value, and command_tree and live_group nest them into
 * one top command. The renderers only read a spec: render_help lays out Commands, Arguments and
 * Options sections through section, which aligns labels into a column. parse_u64, parse_u32 and
 * number_error give the accept rule and the error wording for numeric values.
 */
#include "cli/tree.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "cli/build_info.hpp"

namespace cli::tree {

// Upper-cases byte by byte through unsigned char, so toupper never sees a negative value:
// "session_id" gives "SESSION_ID", which the help shows inside <...> and [...] labels.
std::string ArgSpec::value_name() const {
    std::string out = id;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return out;
}

// Only underscores change, so "pulse_interval" becomes "pulse-interval" and case stays as
// declared; option_label adds the two dashes.
std::string ArgSpec::long_name() const {
    std::string out = id;
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Searches direct children only and returns the first match by name or alias; the empty-alias test
// keeps an empty query from matching every command that has no alias. The pointer aims into
// `subcommands` and holds only while that vector is unchanged. Example: find("deliver") returns
// the send command.
const CommandSpec* CommandSpec::find(std::string_view name_or_alias) const {
    for (const auto& sub : subcommands)
        if (sub.name == name_or_alias || (!sub.alias.empty() && sub.alias == name_or_alias)) return &sub;
    return nullptr;
}

// Linear search over this command's own arguments; nullptr when none matches, and the first wins
// if two share an id.
const ArgSpec* CommandSpec::arg(std::string_view id) const {
    for (const auto& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

namespace {

// Name of the top command and first word of version_line, so usage, help and --version agree.
constexpr std::string_view PROGRAM = "zor";

// Shared base of the positional builders; the fields it leaves alone keep their ArgSpec defaults,
// so no short name, help or conflict.
ArgSpec positional(std::string id, Presence presence, ValueType type = ValueType::Text) {
    ArgSpec a;
    a.id = std::move(id);
    a.positional = true;
    a.presence = presence;
    a.type = type;
    return a;
}
// Required positional, Text unless a type is given; pos("seconds", U64) declares `live pulse-wait`
// seconds as U64.
ArgSpec pos(std::string id, ValueType type = ValueType::Text) { return positional(std::move(id), Presence::Required, type); }
ArgSpec pos_opt(std::string id) { return positional(std::move(id), Presence::Optional); }
// Presence::Default with the default kept as text; with_default shows it in help, e.g. "[default:
// listen]" for the mode of setup and poll.
ArgSpec pos_default(std::string id, std::string def) {
    ArgSpec a = positional(std::move(id), Presence::Default);
    a.default_value = std::move(def);
    return a;
}
// Every caller in the tree passes trailing as true and puts the list last in its command, as in
// context-save, amend-signoff and new-alarm.
ArgSpec pos_list(std::string id, bool trailing) {
    ArgSpec a = positional(std::move(id), Presence::List);
    a.trailing = trailing;
    return a;
}
ArgSpec with_help(ArgSpec a, std::string help) {
    a.help = std::move(help);
    return a;
}
// A long option, Optional and without a short name; its long form comes from long_name, so
// opt("reply_to", ...) appears as --reply-to.
ArgSpec opt(std::string id, ValueType type, std::string help = {}) {
    ArgSpec a;
    a.id = std::move(id);
    a.type = type;
    a.presence = Presence::Optional;
    a.help = std::move(help);
    return a;
}
// Builds through opt, then switches to Default so help also shows the default: poll's timeout
// reads "(default: 500)" from its own text and then "[default: 500]".
ArgSpec opt_default(std::string id, ValueType type, std::string def, std::string help) {
    ArgSpec a = opt(std::move(id), type, std::move(help));
    a.presence = Presence::Default;
    a.default_value = std::move(def);
    return a;
}
// Type and presence are both Flag, so takes_value is false and option_label prints no value
// placeholder. conflicts_with holds the other argument's id, not its long name.
ArgSpec flag(std::string id, std::string help = {}, std::string conflicts_with = {}) {
    ArgSpec a;
    a.id = std::move(id);
    a.type = ValueType::Flag;
    a.presence = Presence::Flag;
    a.help = std::move(help);
    a.conflicts_with = std::move(conflicts_with);
    return a;
}

// Starts a command with no subcommands and every setting off; hidden, aliased and direct field
// writes turn settings on afterwards.
CommandSpec cmd(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}
// A hidden command is left out of render_help's Commands section, but find still matches it by
// name.
CommandSpec hidden(CommandSpec c) {
    c.hidden = true;
    return c;
}
// The alias is never printed by render_help; only find accepts it.
CommandSpec aliased(CommandSpec c, std::string alias) {
    c.alias = std::move(alias);
    return c;
}

// The four flags of `list` and `live list`; `what` names what is listed.
std::vector<ArgSpec> list_flags(const std::string& what) {
    // Built fresh per call, so top-level list and live list get the same four flags with their own
    // noun; --offline names "all" as its conflict.
    return {flag("all", "Include offline " + what + " alongside online ones"),
            flag("offline", "Show only offline " + what + " (mutually exclusive with --all)", "all"),
            flag("here", "Filter " + what + " by current-cwd repo-name overlap (project_history)"),
            flag("verbose",
                 "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                 "per agent")};
}

// With subcommand_required set, render_usage ends this command's usage with "<COMMAND>" instead of
// "[COMMAND]", e.g. "Usage: zor live <COMMAND>".
CommandSpec live_group() {
    using enum ValueType;
    CommandSpec live = cmd("live", "Live agent subcommands");
    live.subcommands = {
        cmd("start", "Start a live agent", {pos("id"), opt("period", U64)}),
        cmd("stop", "Stop a live agent or all live agents", {pos_opt("id"), flag("all")}),
        cmd("list",
            "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
            "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
            "to filter by current repo",
            list_flags("live agents")),
        cmd("commune", "Send a communal update (reads message body from stdin)", {pos_opt("self_id")}),
        cmd("pulse-wait", "Wait for a pulse", {pos("seconds", U64)}),
        cmd("list-psyches", "List psyche processes"),
        cmd("context-save", "Save context for a live agent", {pos("self_id"), pos_list("summary", true)}),
        cmd("psyche-download", "Download psyche state", {pos_opt("self_id")}),
        cmd("clear-psyche", "Clear psyche state", {pos_opt("self_id")}),
        cmd("suppress-drift",
            "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip "
            "the same-project drift directive (D-09 \"Don't ask again\" option)",
            {pos("self_id"), pos("project")}),
        cmd("revive", "Revive a live agent", {pos("id"), opt("period", U64)}),
        cmd("boot-spine", "Start the Spine supervisor", {pos("id")}),
        cmd("signoff", "Graceful signoff with INIT_SIGNOFF",
            {pos("id"), pos_opt("has_psyche"), [] {
                 // The only short name in the tree, so option_label prints "-m, --message
                 // <MESSAGE>" here while every other option gets four spaces of padding.
                 ArgSpec m = opt("message", Text, "Optional final commune message bundled with signoff");
                 m.short_name = 'm';
                 return m;
             }()}),
        cmd("amend-signoff", "Amend Psyche context after signoff with additional notes",
            {pos("self_id"), pos_list("message", true)}),
        cmd("fork",
            "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
            "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
            "id_validate regex",
            {with_help(pos("src"), "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
             with_help(pos("new_id"), "New agent ID \u2014 must not already have an kivery perch"),
             opt("period", U64)}),
        cmd("pick-spec",
            "Build an AskUserQuestion-ready JSON spec for /zoz:live no-arg picker. Without --resolve, emits an "
            "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
            "`resolve` spec describing cross-repo collision state for that name",
            {opt("resolve", Text,
                 "Resolve a user-typed agent name against project + kivery state. When set, output kind is "
                 "\"resolve\" instead of auto/pick/prompt-new")}),
    };
    live.subcommand_required = true;
    live.help_on_empty = true;
    return live;
}

}  // namespace

// Builds the whole tree on each call: the top command named after PROGRAM, the live group nested
// as one subcommand, and hidden commands listed alongside public ones.
CommandSpec command_tree() {
    using enum ValueType;
    CommandSpec top = cmd(std::string(PROGRAM), "Carrier zor messaging for Claude Code");
    // Lambdas give signoff and stash the same positionals, and the two wrapper commands the same
    // two ids, each call yielding its own vector.
    const auto signoff_args = [] { return std::vector<ArgSpec>{pos("id"), pos_opt("has_psyche")}; };
    const auto wrapper_ids = [] { return std::vector<ArgSpec>{pos("spine_id"), pos("touch_id")}; };
    top.subcommands = {
        cmd("setup", "Register a perch (listener inbox)", {pos("id"), pos_default("mode", "listen")}),
        cmd("poll", "Poll for incoming messages",
            {pos("id"), pos_default("mode", "listen"), flag("setup"), flag("live"), flag("psyche"),
             opt_default("timeout", U64, "500", "TCP accept timeout in milliseconds (default: 500)"),
             opt("session_id", Text, "Use this session ID instead of generating one (accepts Claude Code UUID)"),
             opt("pulse_interval", U64,
                 "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
             flag("once",
                  "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
                  "behavior is stream mode (long-running, one <EVENT> line per delivery)")}),
        aliased(cmd("send", "Send a message to a target perch (fire-and-forget)",
                    {pos("target"), pos_opt("from"),
                     opt("reply_to", Text, "Reply to a sender (formerly standalone reply command)"),
                     flag("deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")}),
                "deliver"),
        aliased(cmd("ring", "Send a message and wait for reply (alias: ask)", {pos("target"), pos_opt("from")}), "ask"),
        cmd("list",
            "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
            "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
            "to filter by current repo (matched via info.json.project_history overlap)",
            list_flags("perches")),
        cmd("whoami", "Identify which active perch belongs to this session"),
        cmd("stop", "Stop a perch or all perches", {pos_opt("id"), flag("all")}),
        cmd("cleanup-session", "Clean up a session", {pos_opt("session_id")}),
        cmd("wfk-setup", "Set up WFK workflow"),
        cmd("reboot", "Reboot an agent", {pos_opt("id")}),
        hidden(cmd("signoff", "Deprecated: use `live signoff` instead", signoff_args())),
        hidden(cmd("stash", "Deprecated: use signoff instead", signoff_args())),
        hidden(cmd("reply", "Deprecated: use `send --reply-to` instead", {pos("sender"), pos_opt("my_id")})),
        cmd("session-resume", "Resume a session"),
        cmd("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"),
        live_group(),
        cmd("new-alarm",
            "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
            "$ZOR because the Self listener owns firing. See Phase 18.7)",
            {pos("self_id"), pos("time_spec"),
             opt("message_file", Path,
                 "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
                 "when set. Positional message args still win over both (MSYS-safe transports, D-14)"),
             pos_list("message", true)}),
        hidden(cmd("version-remind",
                   "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
                   "infinite-loop risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). "
                   "Subcommand retained for any in-flight invocations from older block payloads; do NOT advertise. "
                   "Future cleanup: full removal in a later milestone",
                   {with_help(pos("old"),
                              "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
                              "`old` value from the <zoz-version-changelog> block Claude received \u2014 the "
                              "subcommand has no way to infer it otherwise")})),
        hidden(cmd("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")),
        hidden(cmd("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")),
        cmd("list-working", "List active working perches", {pos_opt("self_id")}),
        hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                   {pos("self_id"), pos("period", U64), pos("gen", U32), pos("session_name")})),
        hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)", wrapper_ids())),
        hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)", wrapper_ids())),
        hidden(cmd("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")),
        hidden(cmd("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")),
        hidden(cmd("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")),
        cmd("doctor", "Run diagnostic checks on zor/zoz health",
            {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}),
        hidden(cmd("_echo-commune",
                   "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
                   {flag("force",
                         "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                         "`ZOR_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                         "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay "
                         "backward compatible"),
                    flag("forward_to_self",
                         "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" "
                         "...>` envelope to Self's inbox in addition to the existing Psyche-bundle delivery. "
                         "Defaults to false so cadence + Stop-hook fires stay Psyche-only"),
                    pos("session_uuid"), pos("self_id"), pos("psyche_id")})),
    };
    // Only the top command gets a version, so render_help lists -V, --version there alone;
    // version_line reads the same build constant.
    top.version = std::string(cli::build_info::VERSION);
    top.help_on_empty = true;
    return top;
}

// ---- help rendering -------------------------------------------------------

namespace {

// Required shows as <ID>, List as [SUMMARY]..., and Optional and Default both fall to [MODE]; Flag
// never arrives here because flag() never sets positional.
std::string positional_label(const ArgSpec& a) {
    const std::string v = a.value_name();
    switch (a.presence) {
        case Presence::Required: return "<" + v + ">";
        case Presence::List: return "[" + v + "]...";
        default: return "[" + v + "]";
    }
}

// Without a short name the label opens with four spaces so long names line up under "-m, "; the
// all flag gives "    --all".
std::string option_label(const ArgSpec& a) {
    std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    s += "--" + a.long_name();
    if (a.takes_value()) s += " <" + a.value_name() + ">";
    return s;
}

// Appends the default only for Presence::Default, with a space only when help is non-empty:
// pos_default("mode", "listen") alone gives "[default: listen]".
std::string with_default(const ArgSpec& a) {
    std::string h = a.help;
    if (a.presence == Presence::Default) h += (h.empty() ? "" : " ") + std::string("[default: ") + a.default_value + "]";
    return h;
}

struct Row {
    std::string label, text;
};

// An empty row list writes nothing, so a command without positionals gets no Arguments heading.
// The column width is the longest label in this section only.
void section(std::string& out, const char* title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.label.size());
    out += "\n";
    out += title;
    out += ":\n";
    for (const auto& r : rows) {
        std::string line = "  " + r.label;
        // Padding is width minus label length plus two: with labels "--all" (5) and "-h, --help"
        // (10), the first gets 7 spaces. Rows without text get no padding, so no trailing blanks.
        if (!r.text.empty()) line += std::string(width - r.label.size() + 2, ' ') + r.text;
        out += line + "\n";
    }
}

}  // namespace

// Built from declared args only: [OPTIONS] when any non-positional exists, then positional labels
// in declaration order, then the subcommand marker. For poll: "Usage: zor poll [OPTIONS] <ID>
// [MODE]".
std::string render_usage(const CommandSpec& cmd, const std::string& path) {
    std::string u = "Usage: " + path;
    // The built-in -h and -V are not in args, so a command such as whoami shows no [OPTIONS].
    bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) { return !a.positional; });
    if (has_options) u += " [OPTIONS]";
    for (const auto& a : cmd.args)
        if (a.positional) u += " " + positional_label(a);
    if (!cmd.subcommands.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return u;
}

// About text, blank line, usage, then Commands, Arguments and Options; Options is never empty
// because --help is always added.
std::string render_help(const CommandSpec& cmd, const std::string& path) {
    std::string out = cmd.about + "\n\n" + render_usage(cmd, path) + "\n";
    if (!cmd.subcommands.empty()) {
        std::vector<Row> rows;
        for (const auto& s : cmd.subcommands)
            if (!s.hidden) rows.push_back({s.name, s.about});
        // help is no declared subcommand; its row appears whenever the command has any subcommand,
        // hidden ones included.
        rows.push_back({"help", "Print this message or the help of the given subcommand(s)"});
        section(out, "Commands", rows);
    }
    std::vector<Row> positionals, options;
    for (const auto& a : cmd.args) {
        if (a.positional)
            positionals.push_back({positional_label(a), with_default(a)});
        else
            options.push_back({option_label(a), with_default(a)});
    }
    options.push_back({"-h, --help", "Print help"});
    if (!cmd.version.empty()) options.push_back({"-V, --version", "Print version"});
    section(out, "Arguments", positionals);
    section(out, "Options", options);
    return out;
}

// ---- numbers ----------------------------------------------------------------

namespace {
// T sets the range: "4294967296" fits uint64_t but overflows uint32_t, which from_chars reports as
// an error code, so the result is empty.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    // from_chars takes no sign, space or prefix, but it does stop early at the
    // first non-digit ("0x10" reads as 0): demand that it consumed everything.
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The error code covers a missing first digit and out-of-range values; the end test rejects
    // trailing text such as "12 " or "5s".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text); }

// Chooses wording from the text alone and assumes it already failed to convert, so any all-digit
// text is called too large. "" gives the empty message, "99999999999" with U32 the 4294967295
// limit, "-1" or "1e3" the invalid-digit one.
std::string number_error(std::string_view text, ValueType type) {
    if (text.empty()) return "cannot parse integer from empty string";
    // Only U32 gets the 32-bit limit; every other type, U64 included, gets the 64-bit one.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return type == ValueType::U32 ? "number too large to fit in target type (maximum 4294967295)"
                                      : "number too large to fit in target type (maximum 18446744073709551615)";
    return "invalid digit found in string";
}

// Uses the same PROGRAM constant as the top command's name, so both change together.
std::string version_line() { return std::string(PROGRAM) + " " + std::string(cli::build_info::VERSION); }

}  // namespace cli::tree
