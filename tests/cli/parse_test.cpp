// Command lines against the parser: accepted lines by the diagnostic text form
// of their value (it shows every field), rejected lines by error kind.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse.hpp"

using cli::parse::Cli;
using cli::error::ErrorKind;

namespace {

// try_parse_from takes the whole command line with the program name first; each case lists only
// the words after it.
std::vector<std::string> line(std::vector<std::string> args) {
    args.insert(args.begin(), "zor");
    return args;
}

// Turns a parse into one comparable string: "ERROR: " plus the rendered text, "EMPTY" for a
// success with no command, or else the command's debug form. A case expecting a value therefore
// shows any unexpected error text in its failure message.
std::string parsed(const std::vector<std::string>& args) {
    auto r = Cli::try_parse_from(line(args));
    if (!r) return "ERROR: " + r.error().rendered;
    if (!r->command) return "EMPTY";
    return cli::commands::to_debug_string(*r->command);
}

// One accepted line: the words after the program name and the exact debug text its command must
// give.
struct Accepted {
    std::vector<std::string> args;
    std::string value;
};

// The debug text of the poll fields after psyche when all keep their defaults: a 500 ms timeout,
// no session id, no pulse interval, once off.
const std::string POLL_DEFAULTS_TAIL = "timeout: 500, session_id: None, pulse_interval: None, once: false }";

}  // namespace

// Each case pins both the command a line selects and every field, since the debug form prints them
// all; the aliases deliver and ask show up as Send and Ring.
TEST(CliParse, AcceptedLinesGiveTheirValues) {
    // 18446744073709551615 (the largest u64) is accepted for timeout, period and pulse-wait, and
    // 4294967295 (the largest u32) for gen. A trailing list such as message or summary takes every
    // later word once it has its first element, even option-like ones. Options placed before the
    // list still parse, and "--" lets the list start with a dash.
    const std::vector<Accepted> cases = {
        {{"setup", "a"}, R"(Setup { id: "a", mode: "listen" })"},
        {{"setup", "a", "spine"}, R"(Setup { id: "a", mode: "spine" })"},
        {{"poll", "p"},
         R"(Poll { id: "p", mode: "listen", setup: false, live: false, psyche: false, )" + POLL_DEFAULTS_TAIL},
        {{"poll", "--setup", "p", "x", "--live", "--timeout=0", "--session-id", "s-1", "--pulse-interval", "60"},
         R"(Poll { id: "p", mode: "x", setup: true, live: true, psyche: false, timeout: 0, session_id: Some("s-1"), pulse_interval: Some(60), once: false })"},
        {{"poll", "p", "--timeout", "18446744073709551615"},
         R"(Poll { id: "p", mode: "listen", setup: false, live: false, psyche: false, timeout: 18446744073709551615, session_id: None, pulse_interval: None, once: false })"},
        {{"poll", "p", "--timeout", "010"},  // plain decimal, not octal
         R"(Poll { id: "p", mode: "listen", setup: false, live: false, psyche: false, timeout: 10, session_id: None, pulse_interval: None, once: false })"},
        {{"send", "a"}, R"(Send { target: "a", from: None, reply_to: None, deferred: false })"},
        {{"deliver", "a", "b", "--deferred"}, R"(Send { target: "a", from: Some("b"), reply_to: None, deferred: true })"},
        {{"send", "--reply-to", "x", "a"}, R"(Send { target: "a", from: None, reply_to: Some("x"), deferred: false })"},
        // Positionals that spell a command name stay values.
        {{"send", "a", "list"}, R"(Send { target: "a", from: Some("list"), reply_to: None, deferred: false })"},
        {{"send", "live", "help"}, R"(Send { target: "live", from: Some("help"), reply_to: None, deferred: false })"},
        {{"send", "a\"b\\c"}, R"(Send { target: "a\"b\\c", from: None, reply_to: None, deferred: false })"},
        {{"ring", "a"}, R"(Ring { target: "a", from: None })"},
        {{"ask", "a", "me"}, R"(Ring { target: "a", from: Some("me") })"},
        {{"list"}, "List { all: false, offline: false, here: false, verbose: false }"},
        {{"list", "--verbose"}, "List { all: false, offline: false, here: false, verbose: true }"},
        {{"list", "--all", "--verbose"}, "List { all: true, offline: false, here: false, verbose: true }"},
        {{"list", "--offline", "--here"}, "List { all: false, offline: true, here: true, verbose: false }"},
        {{"whoami"}, "Whoami"},
        {{"stop"}, "Stop { id: None, all: false }"},
        {{"stop", "--all"}, "Stop { id: None, all: true }"},
        {{"stop", "a"}, R"(Stop { id: Some("a"), all: false })"},
        {{"cleanup-session"}, "CleanupSession { session_id: None }"},
        {{"cleanup-session", "s"}, R"(CleanupSession { session_id: Some("s") })"},
        {{"wfk-setup"}, "WfkSetup"},
        {{"reboot", "a"}, R"(Reboot { id: Some("a") })"},
        {{"signoff", "a"}, R"(Signoff { id: "a", has_psyche: None })"},
        {{"stash", "a", "whatever"}, R"(Stash { id: "a", has_psyche: Some("whatever") })"},
        {{"reply", "s"}, R"(Reply { sender: "s", my_id: None })"},
        {{"session-resume"}, "SessionResume"},
        {{"plugin-session-start"}, "PluginSessionStart"},
        {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
         R"(NewAlarm { self_id: "test-id", time_spec: "+30m", message_file: Some("/tmp/x.txt"), message: [] })"},
        {{"new-alarm", "test-id", "+1h", "reminder", "body"},
         R"(NewAlarm { self_id: "test-id", time_spec: "+1h", message_file: None, message: ["reminder", "body"] })"},
        // Trailing values swallow what looks like an option once the list has begun.
        {{"new-alarm", "a", "+1h", "hello", "--message-file", "x"},
         R"(NewAlarm { self_id: "a", time_spec: "+1h", message_file: None, message: ["hello", "--message-file", "x"] })"},
        {{"new-alarm", "a", "--message-file", "f", "+1h", "hi", "-h"},
         R"(NewAlarm { self_id: "a", time_spec: "+1h", message_file: Some("f"), message: ["hi", "-h"] })"},
        {{"new-alarm", "a", "--message-file=f", "+1h", "x", "--y"},
         R"(NewAlarm { self_id: "a", time_spec: "+1h", message_file: Some("f"), message: ["x", "--y"] })"},
        {{"new-alarm", "a", "+1h", "--", "-x", "y"},
         R"(NewAlarm { self_id: "a", time_spec: "+1h", message_file: None, message: ["-x", "y"] })"},
        {{"version-remind", "1.10.9"}, R"(VersionRemind { old: "1.10.9" })"},
        {{"hook-subagent-start"}, "HookSubagentStart"},
        {{"hook-subagent-stop"}, "HookSubagentStop"},
        {{"list-working"}, "ListWorking { self_id: None }"},
        {{"_psyche-wrapper", "s", "60", "0", "n"}, R"(PsycheWrapper { self_id: "s", period: 60, gen: 0, session_name: "n" })"},
        {{"_psyche-wrapper", "s", "18446744073709551615", "4294967295", "n"},
         R"(PsycheWrapper { self_id: "s", period: 18446744073709551615, gen: 4294967295, session_name: "n" })"},
        {{"_spine-wrapper", "a", "b"}, R"(SpineWrapper { spine_id: "a", touch_id: "b" })"},
        {{"_touch-wrapper", "a", "b"}, R"(TouchWrapper { spine_id: "a", touch_id: "b" })"},
        {{"hook-check"}, "HookCheck"},
        {{"hook-idle"}, "HookIdle"},
        {{"hook-prompt"}, "HookPrompt"},
        {{"doctor"}, "Doctor { fix: false }"},
        {{"doctor", "--fix"}, "Doctor { fix: true }"},
        {{"_echo-commune", "uuid", "self", "psyche"},
         R"(EchoCommune { force: false, forward_to_self: false, session_uuid: "uuid", self_id: "self", psyche_id: "psyche" })"},
        {{"_echo-commune", "--force", "uuid-123", "self_id", "psyche_id"},
         R"(EchoCommune { force: true, forward_to_self: false, session_uuid: "uuid-123", self_id: "self_id", psyche_id: "psyche_id" })"},
        {{"_echo-commune", "--forward-to-self", "uuid", "self", "psyche"},
         R"(EchoCommune { force: false, forward_to_self: true, session_uuid: "uuid", self_id: "self", psyche_id: "psyche" })"},
        {{"_echo-commune", "uuid", "--forward-to-self", "self", "psyche", "--force"},
         R"(EchoCommune { force: true, forward_to_self: true, session_uuid: "uuid", self_id: "self", psyche_id: "psyche" })"},
        // live members
        {{"live", "start", "a"}, R"(Live { command: Start { id: "a", period: None } })"},
        {{"live", "start", "a", "--period", "5"}, R"(Live { command: Start { id: "a", period: Some(5) } })"},
        {{"live", "stop"}, "Live { command: Stop { id: None, all: false } }"},
        {{"live", "stop", "--all"}, "Live { command: Stop { id: None, all: true } }"},
        {{"live", "list", "--verbose"}, "Live { command: List { all: false, offline: false, here: false, verbose: true } }"},
        {{"live", "list", "--all", "--here"}, "Live { command: List { all: true, offline: false, here: true, verbose: false } }"},
        {{"live", "commune"}, "Live { command: Commune { self_id: None } }"},
        {{"live", "pulse-wait", "0"}, "Live { command: PulseWait { seconds: 0 } }"},
        {{"live", "pulse-wait", "18446744073709551615"}, "Live { command: PulseWait { seconds: 18446744073709551615 } }"},
        {{"live", "list-psyches"}, "Live { command: ListPsyches }"},
        {{"live", "context-save", "a"}, R"(Live { command: ContextSave { self_id: "a", summary: [] } })"},
        {{"live", "context-save", "a", "fixed", "the", "-x", "flag", "--verbose"},
         R"(Live { command: ContextSave { self_id: "a", summary: ["fixed", "the", "-x", "flag", "--verbose"] } })"},
        {{"live", "context-save", "a", "--", "-x"}, R"(Live { command: ContextSave { self_id: "a", summary: ["-x"] } })"},
        {{"live", "psyche-download"}, "Live { command: PsycheDownload { self_id: None } }"},
        {{"live", "clear-psyche"}, "Live { command: ClearPsyche { self_id: None } }"},
        {{"live", "suppress-drift", "a", "proj"}, R"(Live { command: SuppressDrift { self_id: "a", project: "proj" } })"},
        {{"live", "revive", "a"}, R"(Live { command: Revive { id: "a", period: None } })"},
        {{"live", "boot-spine", "b"}, R"(Live { command: BootSpine { id: "b" } })"},
        {{"live", "signoff", "a", "true", "-m", "done"},
         R"(Live { command: Signoff { id: "a", has_psyche: Some("true"), message: Some("done") } })"},
        {{"live", "signoff", "a", "--message", "x"},
         R"(Live { command: Signoff { id: "a", has_psyche: None, message: Some("x") } })"},
        {{"live", "amend-signoff", "a", "more", "notes"},
         R"(Live { command: AmendSignoff { self_id: "a", message: ["more", "notes"] } })"},
        {{"live", "fork", "a", "b"}, R"(Live { command: Fork { src: "a", new_id: "b", period: None } })"},
        {{"live", "fork", "a", "b", "--period", "120"}, R"(Live { command: Fork { src: "a", new_id: "b", period: Some(120) } })"},
        {{"live", "pick-spec"}, "Live { command: PickSpec { resolve: None } }"},
        {{"live", "pick-spec", "--resolve", "name"}, R"(Live { command: PickSpec { resolve: Some("name") } })"},
    };
    // Rebuilds the line as text, so a failing case names itself, e.g. "zor send a list".
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " " + a;
        // EXPECT keeps the loop going, so one run reports every failing case.
        EXPECT_EQ(parsed(c.args), c.value) << "zor" << joined;
    }
}

// Rejections by cause: an unknown command name is InvalidSubcommand, and a surplus positional or
// unknown option is UnknownArgument. --all with --offline is ArgumentConflict in either order. A
// missing positional is MissingRequiredArgument, and a bad, absent or repeated option value is
// InvalidValue.
TEST(CliParse, RejectedLinesGiveTheirErrorKind) {
    struct Rejected {
        std::vector<std::string> args;
        ErrorKind kind;
    };
    // A dash-number such as "-5" counts as an unknown option where no value is due (context-save
    // before its list begins), but as a bad value where a number is required (pulse-wait, gen).
    const std::vector<Rejected> cases = {
        {{"bogus"}, ErrorKind::InvalidSubcommand},
        {{"live", "timed-pulse", "test-id", "+1h", "body"}, ErrorKind::InvalidSubcommand},
        {{"help", "bogus"}, ErrorKind::InvalidSubcommand},
        {{"whoami", "extra"}, ErrorKind::UnknownArgument},
        {{"whoami", "--version"}, ErrorKind::UnknownArgument},
        {{"live", "-V"}, ErrorKind::UnknownArgument},
        {{"reboot", "a", "b"}, ErrorKind::UnknownArgument},
        {{"poll", "p", "--bogus"}, ErrorKind::UnknownArgument},
        {{"poll", "p", "--time", "5"}, ErrorKind::UnknownArgument},  // no prefix matching
        {{"send", "a", "--timeout", "5"}, ErrorKind::UnknownArgument},
        {{"live", "context-save", "a", "-x"}, ErrorKind::UnknownArgument},
        {{"live", "context-save", "a", "-5"}, ErrorKind::UnknownArgument},
        {{"doctor", "--fix=false"}, ErrorKind::UnknownArgument},  // a flag takes no value, not even "false"
        {{"live", "signoff", "a", "b", "c"}, ErrorKind::UnknownArgument},
        {{"live", "fork", "a", "b", "c"}, ErrorKind::UnknownArgument},
        {{"live", "list", "x"}, ErrorKind::UnknownArgument},
        {{"live", "list-psyches", "x"}, ErrorKind::UnknownArgument},
        {{"list", "--all", "--offline"}, ErrorKind::ArgumentConflict},
        {{"list", "--offline", "--all"}, ErrorKind::ArgumentConflict},
        {{"live", "list", "--all", "--offline"}, ErrorKind::ArgumentConflict},
        {{"send"}, ErrorKind::MissingRequiredArgument},
        {{"version-remind"}, ErrorKind::MissingRequiredArgument},
        {{"_psyche-wrapper", "s", "60", "0"}, ErrorKind::MissingRequiredArgument},
        {{"new-alarm", "a"}, ErrorKind::MissingRequiredArgument},
        {{"live", "pulse-wait"}, ErrorKind::MissingRequiredArgument},
        {{"live", "suppress-drift", "a"}, ErrorKind::MissingRequiredArgument},
        {{"_psyche-wrapper", "s", "60", "4294967296", "n"}, ErrorKind::InvalidValue},
        {{"_psyche-wrapper", "s", "60", "-1", "n"}, ErrorKind::InvalidValue},
        {{"_psyche-wrapper", "s", "18446744073709551616", "0", "n"}, ErrorKind::InvalidValue},
        {{"poll", "p", "--timeout", "abc"}, ErrorKind::InvalidValue},
        {{"poll", "p", "--timeout"}, ErrorKind::InvalidValue},
        {{"poll", "p", "--timeout", "1", "--timeout", "2"}, ErrorKind::InvalidValue},
        {{"live", "pulse-wait", "-1"}, ErrorKind::InvalidValue},
        {{"live", "pulse-wait", "18446744073709551616"}, ErrorKind::InvalidValue},
        {{"live", "signoff", "a", "-m"}, ErrorKind::InvalidValue},
        {{"live", "pick-spec", "--resolve"}, ErrorKind::InvalidValue},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " " + a;
        auto r = Cli::try_parse_from(line(c.args));
        // ASSERT ends the test on an accepted line, before error() would be read from a successful
        // result.
        ASSERT_FALSE(r.has_value()) << "zor" << joined << " was accepted";
        EXPECT_EQ(r.error().kind, c.kind) << "zor" << joined << "\n" << r.error().rendered;
        // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
        EXPECT_EQ(r.error().rendered.rfind("error: ", 0), 0u) << r.error().rendered;
        EXPECT_NE(r.error().rendered.find("Usage: zor"), std::string::npos);
        // Every parse rejection exits with status 2, whatever its kind.
        EXPECT_EQ(r.error().exit_code(), 2);
    }
}

// Numbers take only ASCII decimal digits, with no sign, space, radix prefix, exponent or fraction,
// and must fit the field; "-0" and the empty string are refused too.
TEST(CliParse, NumbersArePlainDecimalDigitsInRange) {
    for (const std::string bad : {"0x10", "+5", " 5", "5 ", "", "-0", "1e3", "5.0", "18446744073709551616",
                                  "99999999999999999999999", "\xd9\xa1"}) {
        auto r = Cli::try_parse_from(line({"live", "pulse-wait", bad}));
        // The streamed message is built only when the assertion fails, that is when r holds a
        // value, so its command is dereferenced only on an unexpected success.
        ASSERT_FALSE(r) << "'" << bad << "' was accepted as " << cli::commands::to_debug_string(*r->command);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue) << bad;
    }
    // parse_u32 takes up to 4294967295 (2^32 - 1) and refuses one more; parse_u64 takes "0", and
    // reads leading zeros as plain decimal, so "007" is 7.
    EXPECT_EQ(cli::tree::parse_u32("4294967295"), 4294967295u);
    EXPECT_FALSE(cli::tree::parse_u32("4294967296"));
    EXPECT_EQ(cli::tree::parse_u64("0"), 0u);
    EXPECT_EQ(cli::tree::parse_u64("007"), 7u);
}

// Help, version and an empty line come back as errors of their own kinds. Each rendered text must
// start with the about line of the command asked for, whether it was asked by -h, --help or a help
// word, at the top, in the live group, or through the alias deliver.
TEST(CliParse, HelpVersionAndEmptyLines) {
    struct Shown {
        std::vector<std::string> args;
        ErrorKind kind;
        std::string starts_with;
    };
    const std::string top_about = "Carrier zor messaging for Claude Code\n";
    // "--help" wins over a following unknown word, while "help bogus" was rejected above as
    // InvalidSubcommand.
    const std::vector<Shown> cases = {
        {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, top_about},
        {{"live"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, "Live agent subcommands\n"},
        {{"--help"}, ErrorKind::DisplayHelp, top_about},
        {{"-h"}, ErrorKind::DisplayHelp, top_about},
        {{"help"}, ErrorKind::DisplayHelp, top_about},
        {{"--help", "bogus"}, ErrorKind::DisplayHelp, top_about},
        {{"help", "deliver"}, ErrorKind::DisplayHelp, "Send a message to a target perch (fire-and-forget)\n"},
        {{"send", "-h"}, ErrorKind::DisplayHelp, "Send a message to a target perch (fire-and-forget)\n"},
        {{"hook-idle", "--help"}, ErrorKind::DisplayHelp, "Hidden: Notification|idle_prompt hook handler"},
        {{"live", "--help"}, ErrorKind::DisplayHelp, "Live agent subcommands\n"},
        {{"live", "help"}, ErrorKind::DisplayHelp, "Live agent subcommands\n"},
        {{"live", "help", "fork"}, ErrorKind::DisplayHelp, "Fork an existing live agent's psyche state"},
        {{"help", "live", "pick-spec"}, ErrorKind::DisplayHelp, "Build an AskUserQuestion-ready JSON spec"},
        {{"live", "fork", "-h"}, ErrorKind::DisplayHelp, "Fork an existing live agent's psyche state"},
        {{"--version"}, ErrorKind::DisplayVersion, "zor 1.10.23\n"},
        {{"-V"}, ErrorKind::DisplayVersion, "zor 1.10.23\n"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " " + a;
        auto r = Cli::try_parse_from(line(c.args));
        ASSERT_FALSE(r.has_value()) << "zor" << joined;
        EXPECT_EQ(r.error().kind, c.kind) << "zor" << joined << "\n" << r.error().rendered;
        EXPECT_EQ(r.error().rendered.rfind(c.starts_with, 0), 0u) << "zor" << joined << "\n" << r.error().rendered;
    }
    // The version text goes out with status 0 and is not marked for standard error.
    auto v = Cli::try_parse_from(line({"--version"}));
    EXPECT_EQ(v.error().rendered, "zor 1.10.23\n");
    EXPECT_EQ(v.error().exit_code(), 0);
    EXPECT_FALSE(v.error().use_stderr());
    // An empty line shows the top help, as the first case checks, yet exits 2.
    auto empty = Cli::try_parse_from(line({}));
    EXPECT_EQ(empty.error().exit_code(), 2);
}

// A visible command must appear as a help row with its about text, and a hidden one must not
// appear at all.
TEST(CliHelp, ListsVisibleCommandsOnlyWithTheirAboutTexts) {
    const cli::tree::CommandSpec top = Cli::tree();
    const std::string help = cli::tree::render_help(top, "zor");
    int visible = 0;
    for (const auto& c : top.subcommands) {
        // The two leading spaces and the trailing space match a row of the command list, so the
        // name appearing inside other text does not count.
        const bool listed = help.find("\n  " + c.name + " ") != std::string::npos;
        EXPECT_EQ(listed, !c.hidden) << c.name;
        if (!c.hidden) {
            ++visible;
            EXPECT_NE(help.find(c.about + "\n"), std::string::npos) << c.name;
        }
    }
    // 16 visible plus the 13 hidden counted in the tree test make up all 29 top-level commands.
    EXPECT_EQ(visible, 16);
    // Aliases get no row of their own, but the built-in help command does.
    EXPECT_EQ(help.find("\n  deliver"), std::string::npos);
    EXPECT_EQ(help.find("\n  ask"), std::string::npos);
    EXPECT_NE(help.find("\n  help "), std::string::npos);
    EXPECT_NE(help.find("-V, --version"), std::string::npos);

    // The version flag belongs to the top command only.
    for (const auto& c : top.subcommands) {
        EXPECT_TRUE(c.version.empty()) << c.name;
        // Each subcommand's help is rendered under the path "zor <name>", as it is shown to users.
        EXPECT_EQ(cli::tree::render_help(c, "zor " + c.name).find("--version"), std::string::npos) << c.name;
    }
}

// A help row shows an option's value name in angle brackets, its help text and a "[default: ...]"
// suffix; an optional positional shows in square brackets with its default.
TEST(CliHelp, ArgumentsShowValueNamesHelpTextsAndDefaults) {
    const cli::tree::CommandSpec top = Cli::tree();
    const std::string poll = cli::tree::render_help(*top.find("poll"), "zor poll");
    EXPECT_NE(poll.find("Usage: zor poll [OPTIONS] <ID> [MODE]\n"), std::string::npos) << poll;
    EXPECT_NE(poll.find("--timeout <TIMEOUT>"), std::string::npos);
    // The help text already says "(default: 500)" and the renderer appends its own suffix, so both
    // appear.
    EXPECT_NE(poll.find("TCP accept timeout in milliseconds (default: 500) [default: 500]"), std::string::npos);
    EXPECT_NE(poll.find("--session-id <SESSION_ID>"), std::string::npos);
    EXPECT_NE(poll.find("[MODE]  [default: listen]"), std::string::npos) << poll;

    const cli::tree::CommandSpec& live = *top.find("live");
    const std::string fork = cli::tree::render_help(*live.find("fork"), "zor live fork");
    EXPECT_NE(fork.find("Source agent ID \u2014 must have an existing context file in psyches/tracked/"), std::string::npos);
    const std::string signoff = cli::tree::render_help(*live.find("signoff"), "zor live signoff");
    EXPECT_NE(signoff.find("-m, --message <MESSAGE>  Optional final commune message bundled with signoff"),
              std::string::npos)
        << signoff;
    const std::string alarm = cli::tree::render_help(*top.find("new-alarm"), "zor new-alarm");
    // A trailing list positional shows as "[MESSAGE]..." after the required positionals.
    EXPECT_NE(alarm.find("Usage: zor new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."), std::string::npos);
}

// The expected order is the order of Cli::tree()'s subcommands, and each of the 29 names must be
// known to has_subcommand.
TEST(CliTree, HasTheCommandsInTableOrder) {
    const cli::tree::CommandSpec top = Cli::tree();
    const std::vector<std::string> expected = {
        "setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session", "wfk-setup", "reboot",
        "signoff", "stash", "reply", "session-resume", "plugin-session-start", "live", "new-alarm",
        "version-remind", "hook-subagent-start", "hook-subagent-stop", "list-working", "_psyche-wrapper",
        "_spine-wrapper", "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt", "doctor", "_echo-commune"};
    std::vector<std::string> names;
    int hidden = 0;
    for (const auto& c : top.subcommands) {
        names.push_back(c.name);
        // A bool adds as 0 or 1, so this counts the hidden commands.
        hidden += c.hidden;
        EXPECT_TRUE(cli::commands::Commands::has_subcommand(c.name)) << c.name;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(hidden, 13);
    EXPECT_EQ(top.find("live")->subcommands.size(), 16u);
    // has_subcommand matches primary names exactly, so it refuses aliases, the help word, the
    // empty string, another letter case and a two-word path.
    for (const char* not_a_command : {"deliver", "ask", "help", "", "Send", "live start"})
        EXPECT_FALSE(cli::commands::Commands::has_subcommand(not_a_command)) << not_a_command;
    // Aliases resolve to the primary name.
    EXPECT_EQ(cli::commands::Commands{cli::commands::Commands::Send{}}.name(), "send");
}

// Drives the conversion from matches to a command directly, with the ArgMatches built by hand
// through choose and values instead of by parsing.
TEST(CliConvert, ConversionErrorsCarryTheirKindsAndTexts) {
    using cli::matches::ArgMatches;
    // Matches with no chosen subcommand fail at the Commands level with MissingSubcommand.
    ArgMatches none;
    auto r = cli::commands::Commands::from_arg_matches(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingSubcommand);
    EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

    ArgMatches unknown;
    // An unknown name is InvalidSubcommand, with the name quoted in the message.
    unknown.choose("bogus", {});
    r = cli::commands::Commands::from_arg_matches(unknown);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidSubcommand);
    EXPECT_EQ(r.error().message, "the subcommand 'bogus' wasn't recognized");

    ArgMatches send;
    send.choose("send", {});
    // send chosen with no values lacks its required target, and the message names that argument.
    r = cli::commands::Commands::from_arg_matches(send);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingRequiredArgument);
    EXPECT_EQ(r.error().message, "the following required argument was not provided: target");

    // Errors of the live group pass through unchanged.
    ArgMatches live_empty;
    live_empty.choose("live", {});
    r = cli::commands::Commands::from_arg_matches(live_empty);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingSubcommand);

    // pulse-wait is nested under live, so the missing seconds error comes from the live group and
    // reaches the caller as it is.
    ArgMatches pulse, live;
    pulse.choose("pulse-wait", {});
    live.choose("live", pulse);
    r = cli::commands::Commands::from_arg_matches(live);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingRequiredArgument);
    EXPECT_EQ(r.error().message, "the following required argument was not provided: seconds");

    // A name outside the 29 (an alias) yields no command, not an error.
    ArgMatches alias;
    ArgMatches target;
    target.values["target"] = {"a"};
    alias.choose("deliver", target);
    // Cli::from_arg_matches, unlike Commands::from_arg_matches, turns a name that is not one of
    // the 29 into a success with no command.
    auto c = Cli::from_arg_matches(alias);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->command);
    // With no subcommand at all, Cli also succeeds with no command, where Commands failed with
    // MissingSubcommand at the start of this test.
    auto n = Cli::from_arg_matches(none);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->command);
}
