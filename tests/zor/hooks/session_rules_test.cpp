// The pure rules of a session start: the environment file's ZOR line, version
// names, the settings update and its text edit, and the auto-pick gates.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "common/core/json.hpp"
#include "zor/hooks/auto_pick.hpp"
#include "zor/hooks/env_file.hpp"
#include "zor/hooks/settings_sync.hpp"
#include "zor/hooks/settings_text.hpp"
#include "zor/hooks/version_trampoline.hpp"

using common::core::json::Json;
using zor::hooks::version_trampoline::Version;

namespace {

// What a forked child that runs `emit` writes on its standard output and
// standard error, and whether it reported success.
struct Streams {
    // out and err hold everything the child wrote to each stream; ok stays false unless the child
    // exited normally with status 0.
    std::string out, err;
    bool ok = false;
};
template <class F>
Streams streams_of(F emit) {
    // Two separate pipes keep standard output and standard error apart. If either pipe cannot be
    // made, an empty Streams is returned with ok false.
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    // The child points descriptors 1 and 2 at the pipes' write ends and leaves through _exit. Its
    // exit status carries emit's result, and no atexit handler or test-framework teardown runs a
    // second time in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::_exit(emit() ? 0 : 1);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Reads until read returns 0 at end of file, or -1 on error, then closes the descriptor. End
    // of file only arrives once every write end is closed, which is why the parent closes its own
    // copies just before this.
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return s;
    };
    Streams got;
    // Standard output is read to its end before standard error, and waitpid comes only after both,
    // so the whole output of the child is collected before its status is taken.
    got.out = drain(out[0]);
    got.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal, or one whose emit returned false, leaves ok false.
    got.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return got;
}

}  // namespace

// Only a line that starts exactly with export ZOR=" and closes its quote counts, and the last such
// line wins. ZOR_SESSION_ID is not taken for ZOR, and an indented line is not recognised. In the
// CRLF case the second line lacks its closing quote, so the earlier /a stands. An empty quoted
// value gives "" rather than nothing.
TEST(EnvFile, LastZorLineWins) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"export ZOR=\"/old/path/zor\"\nexport LIVE=\"/old/path/zor live\"\nexport ZOR=\"/new/path/zor\"\n",
         "/new/path/zor"},
        {"export ZOR_SESSION_ID=\"abc\"\n", std::nullopt},
        {"export ZOR=\"/a\"\r\nexport ZOR=\"/b\r\n", "/a"},  // a line without its closing quote yields nothing
        {"export ZOR=\"\"", ""},
        {"", std::nullopt},
        {"  export ZOR=\"/indented\"\n", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(zor::hooks::env_file::parse_zor_from_env_file(text), want) << text;
}

// Each refused value holds a character that would expand or end a double-quoted shell value, or
// split the export line: a double quote, $, a backtick, a backslash, a line feed or a carriage
// return.
TEST(EnvFile, RefusesValuesTheShellWouldExpandOrThatSplitTheLine) {
    EXPECT_TRUE(zor::hooks::env_file::is_safe_value("/home/u/.claude/plugins/cache/morvat/zoz/1.10.23/zor"));
    EXPECT_TRUE(zor::hooks::env_file::is_safe_value("12345678-1234-1234-1234-123456789012"));
    for (const char* bad : {"a\"b", "$HOME", "a`id`", "a\\b", "a\nexport X=1", "a\r"})
        EXPECT_FALSE(zor::hooks::env_file::is_safe_value(bad)) << bad;
}

// A version needs exactly three dot-separated decimal parts, each fitting in 32 bits: 4294967295
// parses and 4294967296 does not. Signs, empty parts, a fourth part and trailing blanks are all
// refused.
TEST(VersionTrampoline, ParsesThreeNumericPartsAndOrdersThemAsNumbers) {
    EXPECT_EQ(zor::hooks::version_trampoline::parse_version("1.10.23"), (Version{1, 10, 23}));
    EXPECT_EQ(zor::hooks::version_trampoline::parse_version("0.0.4294967295"), (Version{0, 0, 4294967295u}));
    for (const char* bad : {"1.10", "1.10.23.1", "1.x.3", "1.10.4294967296", "", "..", "1..3", "-1.2.3", "+1.2.3",
                            "1.2.3 ", "latest"})
        EXPECT_FALSE(zor::hooks::version_trampoline::parse_version(bad)) << bad;
    // Each part compares as a number, so 1.10.0 ranks above 1.9.99 even though "10" sorts before
    // "9" as text.
    EXPECT_GT((Version{1, 10, 0}), (Version{1, 9, 99}));
    EXPECT_GT((Version{2, 0, 0}), (Version{1, 99, 99}));
}

// A null want means compute_settings_update returned nothing: either the settings already match,
// or the root is not an object.
TEST(SettingsSync, UpdateKeepsEveryOtherKeyInItsPlace) {
    struct Case {
        const char* settings;
        const char* want;  // nullptr: nothing to write
    };
    // Stale values are replaced where they stand, and the order of every other key is kept. A
    // missing env is appended last, and an env that is not an object is replaced at its own
    // position. A missing LIVE goes after ZOR. A non-string ZOR (7) is replaced in place, leaving
    // A, LIVE and B in their order. Array and string roots give no update.
    const Case cases[] = {
        {R"({"env":{"ZOR":"X","LIVE":"X live"}})", nullptr},
        {R"({"permissions":{"allow":["Bash"]},"env":{"ZOR":"OLD","LIVE":"OLD live"},"model":"m"})",
         R"({"permissions":{"allow":["Bash"]},"env":{"ZOR":"X","LIVE":"X live"},"model":"m"})"},
        {R"({"permissions":{}})", R"({"permissions":{},"env":{"ZOR":"X","LIVE":"X live"}})"},
        {R"({"env":"oops","z":1})", R"({"env":{"ZOR":"X","LIVE":"X live"},"z":1})"},
        {R"({"env":{"ZOR":"X"}})", R"({"env":{"ZOR":"X","LIVE":"X live"}})"},
        {R"({"env":{"A":"1","LIVE":"X live","B":"2","ZOR":7}})", R"({"env":{"A":"1","LIVE":"X live","B":"2","ZOR":"X"}})"},
        {R"([1,2])", nullptr},
        {R"("text")", nullptr},
    };
    for (const auto& c : cases) {
        // dump_compact writes keys in the object's order, so comparing its text checks key
        // positions as well as contents.
        auto update = zor::hooks::settings_sync::compute_settings_update(Json::parse(c.settings), "X", "X live");
        std::optional<std::string> got;
        if (update)
            got = common::core::json::dump_compact(*update);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.settings;
    }
}

// The user's text with only env's two values set: new members follow the
// spacing of their neighbours, and every result reads as the update.
TEST(SettingsSync, TextEditKeepsTheUsersBytes) {
    // want is the exact edited text; nullopt means the text cannot take the edit.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> want;
    };
    // New members copy their neighbours' indentation (four spaces, tabs, single blanks). A missing
    // env goes last after an added comma, and "{}" or an empty env opens up with two-space
    // indents. The escaped key is matched as env. An env nested inside another object is not the
    // top-level one, so a top-level env is appended. Braces and brackets inside strings do not
    // confuse the scan, and number spellings such as 1E5 and -0 stay byte for byte.
    const Case cases[] = {
        {"compact, both there", R"({"a":1E5,"env":{"ZOR":"O","LIVE":"O live"}})",
         R"({"a":1E5,"env":{"ZOR":"X","LIVE":"X live"}})"},
        {"LIVE added, four spaces", "{\n    \"env\": {\n        \"ZOR\": \"O\"\n    }\n}",
         "{\n    \"env\": {\n        \"ZOR\": \"X\",\n        \"LIVE\": \"X live\"\n    }\n}"},
        {"ZOR added after LIVE, blanks", R"({ "env": { "LIVE": "O live" } })",
         R"({ "env": { "LIVE": "X live", "ZOR": "X" } })"},
        {"tabs", "{\n\t\"env\": {\n\t\t\"K\": -0\n\t}\n}",
         "{\n\t\"env\": {\n\t\t\"K\": -0,\n\t\t\"ZOR\": \"X\",\n\t\t\"LIVE\": \"X live\"\n\t}\n}"},
        {"env added last", "{\n  \"a\": -0\n}\n",
         "{\n  \"a\": -0,\n  \"env\": {\n    \"ZOR\": \"X\",\n    \"LIVE\": \"X live\"\n  }\n}\n"},
        {"env no object", R"({"env":"oops","z":1})", R"({"env":{"ZOR":"X","LIVE":"X live"},"z":1})"},
        {"env empty", "{\n  \"env\": {},\n  \"z\": 1\n}",
         "{\n  \"env\": {\n    \"ZOR\": \"X\",\n    \"LIVE\": \"X live\"\n  },\n  \"z\": 1\n}"},
        {"empty settings", "{}", "{\n  \"env\": {\n    \"ZOR\": \"X\",\n    \"LIVE\": \"X live\"\n  }\n}"},
        {"key written with an escape", R"({"\u0065nv":{"ZOR":"O"}})", R"({"\u0065nv":{"ZOR":"X","LIVE":"X live"}})"},
        {"env of a nested object", R"({"a":{"env":{"ZOR":"O"}}})",
         R"({"a":{"env":{"ZOR":"O"}},"env":{"ZOR":"X","LIVE":"X live"}})"},
        {"texts holding braces", R"({"s":"}{\"[","env":{"ZOR":"}"},"t":"]"})",
         R"({"s":"}{\"[","env":{"ZOR":"X","LIVE":"X live"},"t":"]"})"},
        {"an array", "[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        // with_env_values edits the user's text directly instead of re-serialising it.
        auto got = zor::hooks::settings_text::with_env_values(c.text, "X", "X live");
        EXPECT_EQ(got, c.want) << c.what;
        if (!got)
            continue;
        // Every text result, when parsed strictly, must equal the structured update. This keeps
        // the byte-keeping edit and the JSON update from ever disagreeing on content.
        auto update = zor::hooks::settings_sync::compute_settings_update(Json::parse(c.text), "X", "X live");
        ASSERT_TRUE(update) << c.what;
        EXPECT_EQ(common::core::json::parse_strict(*got).value_or(Json()), *update) << c.what;
    }
}

// The auto-pick is offered only when every environment flag is clear, the source is exactly
// "startup" (case matters), agent_type is absent (an empty string counts as present) and no perch
// exists. Any one failing gate is enough to refuse it.
TEST(AutoPick, GatesInOrder) {
    using zor::hooks::auto_pick::AutoPickEnvSnapshot;
    using zor::hooks::auto_pick::AutoPickSourceInput;
    const AutoPickEnvSnapshot clean{};
    const AutoPickSourceInput startup{"startup", std::nullopt};
    // Starts from an all-default snapshot and lets the lambda set a single flag, so each case
    // varies exactly one gate.
    auto with = [](auto f) {
        AutoPickEnvSnapshot e{};
        f(e);
        return e;
    };
    struct Case {
        AutoPickEnvSnapshot env;
        AutoPickSourceInput input;
        bool perch;
        bool want;
    };
    const Case cases[] = {
        {clean, startup, false, true},
        {clean, {"clear", std::nullopt}, false, false},
        {clean, {"compact", std::nullopt}, false, false},
        {clean, {"resume", std::nullopt}, false, false},
        {clean, {std::nullopt, std::nullopt}, false, false},
        {clean, {"", std::nullopt}, false, false},
        {clean, {"STARTUP", std::nullopt}, false, false},
        {clean, {"startup", "psyche"}, false, false},
        {clean, {"startup", ""}, false, false},
        {with([](auto& e) { e.handoff_child = true; }), startup, false, false},
        {with([](auto& e) { e.trampoline_guard = true; }), startup, false, false},
        {with([](auto& e) { e.echo_commune = true; }), startup, false, false},
        {with([](auto& e) { e.skip_resume = true; }), startup, false, false},
        {with([](auto& e) { e.team_name = true; }), startup, false, false},
        {clean, startup, true, false},
    };
    // The cases carry no names, so the index identifies a failing case.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(zor::hooks::auto_pick::should_emit_auto_pick(cases[i].env, cases[i].input, cases[i].perch), cases[i].want)
            << "case " << i;
}

// Both fields come back or neither does. Empty input, non-JSON, a non-object root, an agent_type
// of the wrong type (3) and a duplicated key all give nothing. An explicit null agent_type counts
// as absent while source is still kept.
TEST(AutoPick, SourceInputIsBothKeysOrNeither) {
    struct Case {
        const char* input;
        std::optional<std::string> source, agent_type;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
        {R"({"source":"startup"})", "startup", std::nullopt},
        {R"({"source":"startup","agent_type":"psyche"})", "startup", "psyche"},
        {R"({"source":"startup","agent_type":null})", "startup", std::nullopt},
        {R"({"source":"startup","agent_type":3})", std::nullopt, std::nullopt},
        {R"({"source":"startup","source":"clear"})", std::nullopt, std::nullopt},
        {R"(["startup"])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = zor::hooks::auto_pick::parse_auto_pick_source_input(c.input);
        EXPECT_EQ(got.source, c.source) << c.input;
        EXPECT_EQ(got.agent_type, c.agent_type) << c.input;
    }
}

// The spec becomes a JSON string inside additionalContext, wrapped in zoz-live-auto-pick tags
// whose line breaks are escaped, so the whole output is a single line.
TEST(AutoPick, LineIsOneJsonObjectWrappingTheSpec) {
    std::string line = zor::hooks::auto_pick::auto_pick_line(R"({"kind":"prompt-new"})");
    ASSERT_TRUE(line.ends_with("\n"));
    // The first line feed sits at the last byte, so there is exactly one, and it ends the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line,
              R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zoz-live-auto-pick>\n{\"kind\":\"prompt-new\"}\n</zoz-live-auto-pick>"}})"
              "\n");
}

// emit_auto_pick runs in a forked child through streams_of, so its writes to descriptors 1 and 2
// are captured separately instead of mixing with the test's own output.
TEST(AutoPick, EmitPrintsTheLineOnStandardOutputOnly) {
    const std::string spec = R"({"kind":"prompt-new"})";
    auto plain = streams_of([&] { return zor::hooks::auto_pick::emit_auto_pick(spec); });
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.out, zor::hooks::auto_pick::auto_pick_line(spec));
    EXPECT_EQ(plain.err, "");

    // The primer rides in the same object: one JSON line, never a second output.
    auto with_primer = streams_of([&] { return zor::hooks::auto_pick::emit_auto_pick(spec, "<zoz-primer>p</zoz-primer>"); });
    // With a primer, the context is the auto-pick block, a blank line and then the primer, all
    // still in one JSON line.
    EXPECT_TRUE(with_primer.ok);
    EXPECT_EQ(with_primer.err, "");
    ASSERT_EQ(with_primer.out.find('\n'), with_primer.out.size() - 1);
    auto doc = common::core::json::parse_strict(with_primer.out);
    ASSERT_TRUE(doc) << with_primer.out;
    // The primer text is appended unchanged, with no trailing line break added inside the context.
    EXPECT_EQ((*doc)["hookSpecificOutput"]["additionalContext"],
              "<zoz-live-auto-pick>\n" + spec + "\n</zoz-live-auto-pick>\n\n<zoz-primer>p</zoz-primer>");
}
