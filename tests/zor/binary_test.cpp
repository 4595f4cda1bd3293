// The built zor binary: help, version, parse errors, and commands whose
// handler is not in this build.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/parse.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/dispatch.hpp"

using testsupport::run_zor;

TEST(ZorBinary, HelpGoesToStdoutWithStatusZero) {
    testsupport::TempHome home;
    // Help asked for explicitly goes to standard output with status 0. rfind with start position 0
    // only matches at the very beginning, so it checks that the output starts with the banner
    // line.
    auto r = run_zor({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Carrier zor messaging for Claude Code\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Usage: zor [COMMAND]"), std::string::npos);
    EXPECT_EQ(r.err, "");

    // An empty argument list is a usage error, unlike --help: status 2, the usage text on standard
    // error, and standard output empty.
    auto empty = run_zor({});  // help instead of a command: a usage error
    EXPECT_EQ(empty.exit_code, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_NE(empty.err.find("Usage: zor [COMMAND]"), std::string::npos);
}

// Sets the version override to 9.9.9 only to show it is ignored: --version still prints the number
// built into the tree, and the binary does not read the override for this.
TEST(ZorBinary, VersionIsFixedInTheTree) {
    testsupport::TempHome home;
    home.env().set("ZOZ_OVERRIDE_PKG_VERSION", "9.9.9");
    auto r = run_zor({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "zor 1.10.23\n");
}

TEST(ZorBinary, ParseErrorGoesToStderrWithStatusTwo) {
    testsupport::TempHome home;
    // Giving both --all and --offline is a conflict. The parser refuses it with status 2 and
    // nothing on standard output, and the refusal opens standard error.
    auto r = run_zor({"list", "--all", "--offline"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: the argument '--offline' cannot be used with '--all'\n", 0), 0u) << r.err;
}

// What a parse error echoes of the line is escaped as refusals escape it: no
// escape sequence, bell or stray byte reaches the terminal raw, and each
// error keeps its own wording.
TEST(ZorBinary, ParseErrorsShowTheArgumentsTheyEchoEscaped) {
    // The newline inside "x\ny" is expected as \x0a. Escaping also covers line breaks, so one
    // argument cannot split the error over two lines.
    testsupport::TempHome home;
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"bo\x1b[2Jgus"}, "error: unrecognized subcommand 'bo\\x1b[2Jgus'"},
        {{"\xff"}, "error: unrecognized subcommand '\\xff'"},
        {{"help", "x\ny"}, "error: unrecognized subcommand 'x\\x0ay'"},
        {{"poll", "a", "--timeout", "1\x07"},
         "error: invalid value '1\\x07' for '--timeout <TIMEOUT>': invalid digit found in string"},
        {{"whoami", "extra\x1b"}, "error: The following argument was not expected: extra\\x1b"},
        {{"doctor", "--fix=\x07"}, "error: unexpected value '\\x07' for '--fix' found; no more were expected"},
    };
    // Each case compares only the first line of standard error exactly. It then scans all of
    // standard error for raw BEL, ESC or 0xff bytes, so any part of the message that echoes the
    // argument unescaped fails the test.
    for (const auto& c : cases) {
        auto r = run_zor(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.first_line;
        EXPECT_EQ(r.out, "");
        // When standard error has no newline, find returns npos and substr keeps the whole string,
        // so a one-line error with no line end still compares.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
        EXPECT_EQ(r.err.find_first_of("\x07\x1b\xff"), std::string::npos) << r.err;
    }
}

// One rule at the door of every command that stores text: bytes that are not
// UTF-8 are refused with one line and nothing is written. A context saved
// with one had been stored and then read as no context at all.
TEST(ZorBinary, EveryCommandThatStoresTextRefusesBytesThatAreNotUtf8) {
    // The stored context file of alice is the one piece of stored text checked. Every refusal must
    // leave its content exactly as it was before the case ran.
    testsupport::TempHome home;
    const auto context = common::core::kivery::agent_worktree_path("alice") / "live_context.md";
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
        std::string err;
    } cases[] = {
        {{"live", "context-save", "alice", "caf\xe9 note"}, "",
         "NOT_UTF8: the context body is not valid UTF-8 (byte 0xe9 at offset 3); nothing stored\n"},
        {{"live", "amend-signoff", "alice", "x\xff"}, "",
         "NOT_UTF8: the amendment is not valid UTF-8 (byte 0xff at offset 1); nothing stored\n"},
        {{"live", "commune", "alice"}, "caf\xe9",
         "NOT_UTF8: the commune body is not valid UTF-8 (byte 0xe9 at offset 3); nothing stored\n"},
        {{"live", "signoff", "alice", "-m", "x\xff"}, "",
         "NOT_UTF8: the final commune is not valid UTF-8 (byte 0xff at offset 1); nothing stored\n"},
        {{"new-alarm", "alice", "+30m", "x\xff"}, "",
         "NEW-ALARM-INVALID: the message is not valid UTF-8 (byte 0xff at offset 1); nothing stored\n"},
    };
    // The cases run twice: first with no context stored, then after a valid save of "kept". A
    // refusal must neither create the file nor change an existing one.
    for (bool stored : {false, true}) {
        if (stored) {
            auto save = run_zor({"live", "context-save", "alice", "kept"});
            ASSERT_EQ(save.exit_code, 0) << save.err;
        }
        const auto before = testsupport::read_file(context);
        for (const auto& c : cases) {
            // Each case gets fresh options, so only the commune case has its invalid body on
            // standard input; the others get empty input.
            testsupport::RunOptions fed;
            fed.stdin_text = c.stdin_text;
            auto r = run_zor(c.args, fed);
            // Refusing non-UTF-8 text exits with status 1, while the parser's own errors exit with
            // 2.
            EXPECT_EQ(r.exit_code, 1) << c.args[1];
            EXPECT_EQ(r.out, "") << c.args[1];
            EXPECT_EQ(r.err, c.err) << c.args[1];
            EXPECT_EQ(testsupport::read_file(context), before) << c.args[1];
        }
        // std::filesystem::is_empty throws when the path is missing, so this also expects the
        // pulse directory to exist after these runs. It must hold no alarm from the refused
        // new-alarm.
        EXPECT_TRUE(std::filesystem::is_empty(common::core::kivery::pulse_dir()));
        // No perch of alice appears in either pass, even after the successful context-save in the
        // second pass.
        EXPECT_FALSE(std::filesystem::exists(common::core::kivery::perch_dir("alice")));
    }
}

// wfk-setup parses as a command but has no handler in this build. It fails with status 1 and a
// single line naming it.
TEST(ZorBinary, CommandWithoutHandlerSaysSoAndFails) {
    testsupport::TempHome home;
    auto r = run_zor({"wfk-setup"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zor: 'wfk-setup' is not available in this build\n");
}

// The home root is had once, before the command runs: its refusal is the
// one line of every command, whatever the command would have touched first.
TEST(ZorBinary, AHomeThatCantBeHadIsRefusedBeforeAnyCommandRuns) {
    // A plain file stands where a directory of the home path must go. Creating that home fails
    // with "Not a directory" for three commands that would touch different parts of it first.
    testsupport::TempHome home;
    testsupport::write_file(home.root() / "plain", "x");
    home.env().set("VER_EZUD", (home.root() / "plain" / "home").string());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cleanup-session", "s"}, {"doctor"}, {"new-alarm", "+5m", "x"}}) {
        auto r = run_zor(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "Failed to create VER_EZUD directory: Not a directory\n") << args[0];
    }
    // With VER_EZUD empty and both HOME and XDG_DATA_HOME unset, no home root can be derived. The
    // refusal names the two variables, and the earlier failed path is still not created.
    home.env().set("VER_EZUD", "").unset("HOME").unset("XDG_DATA_HOME");
    auto r = run_zor({"cleanup-session", "s"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "XDG_DATA_HOME or HOME must be set\n");
    EXPECT_FALSE(std::filesystem::exists(home.root() / "plain" / "home"));

    // A directory of the tree that is a link is the same kind of refusal.
    home.env().set("VER_EZUD", (home.root() / "tree").string());
    const std::filesystem::path outside = home.root() / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(home.root() / "tree");
    // The pulses directory of an otherwise valid tree is a symbolic link to a directory outside
    // it. new-alarm must refuse to follow it, name the link in its error, and leave the outside
    // directory empty.
    std::filesystem::create_directory_symlink(outside, home.root() / "tree" / "pulses");
    r = run_zor({"new-alarm", "dan", "+5m", "x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Failed to create pulse directory: {} is a symbolic link\n",
                                 (home.root() / "tree" / "pulses").string()));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Every leaf of the command tree is collected: a top-level command with no subcommands by its
// name, and each subcommand as "parent child". A parent that has subcommands is not itself a
// route. Only two levels are walked.
TEST(Dispatch, RoutesCoverEveryCommandOfTheTreeOnce) {
    std::vector<std::string> leaves;
    for (const auto& c : cli::parse::Cli::tree().subcommands) {
        if (c.subcommands.empty()) leaves.push_back(c.name);
        for (const auto& m : c.subcommands) leaves.push_back(c.name + " " + m.name);
    }
    std::vector<std::string> table;
    for (auto r : zor::dispatch::routes()) table.emplace_back(r);
    // Both lists are sorted before comparing, so order does not matter. A route listed twice or
    // missing still makes the vectors differ.
    std::sort(leaves.begin(), leaves.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(table, leaves);
}

// psyche-download answers NO-CONTEXT: instead, which its callers match
// (LiveContextCommands.RefusalsExitNonZeroWithTokens).
TEST(ZorBinary, EveryCommandRefusesABadIdOnStandardErrorWithOneSpelling) {
    // The same body is fed on standard input to every case. Every command in the list must refuse
    // the id containing a slash with one identical line and status 1.
    testsupport::TempHome home;
    testsupport::RunOptions fed;
    fed.stdin_text = "body";
    const std::vector<std::vector<std::string>> lines = {
        {"send", "a/b"},
        {"poll", "a/b", "--once"},
        {"live", "context-save", "a/b", "text"},
        {"live", "amend-signoff", "a/b", "text"},
        {"live", "suppress-drift", "a/b", "proj"},
        {"live", "signoff", "a/b"},
        {"live", "commune", "a/b"},
    };
    for (const auto& args : lines) {
        auto r = run_zor(args, fed);
        EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
        EXPECT_EQ(r.err, "INVALID_ID:a/b\n") << args[0] << " " << args[1];
    }
}

// One identifier rule for every command that takes one: 1 to 64 characters,
// refused before any work with the command's own tag; what the refusal
// echoes of a byte that is no UTF-8 is its "\xNN".
TEST(ZorBinary, EveryCommandRefusesALongOrNonUtf8IdTheSameWay) {
    testsupport::TempHome home;
    testsupport::RunOptions fed;
    fed.stdin_text = "body";
    const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
    struct Id {
        std::string given, shown;
    };
    // The literal "a\xff" "b" is split because a single "a\xffb" would let the hex escape swallow
    // the b. The first two ids are one past the 64-character limit and far past it, and they echo
    // unchanged because they are printable.
    const Id ids[] = {{std::string(65, 'x'), std::string(65, 'x')},
                      {std::string(4096, 'x'), std::string(4096, 'x')},
                      {"a\xff" "b", "a\\xffb"},
                      {"a\tb\x1b[1m\x7f", "a\\x09b\\x1b[1m\\x7f"}};
    for (const auto& id : ids) {
        const std::string tagged = "INVALID_ID:" + id.shown + "\n";
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string err;
        } cases[] = {
            {{"send", id.given}, 1, tagged},
            {{"send", "bob", id.given}, 1, tagged},
            {{"poll", id.given, "--once"}, 1, tagged},
            {{"live", "start", id.given}, 1, tagged},
            {{"live", "stop", id.given}, 1, tagged},
            {{"live", "commune", id.given}, 1, tagged},
            {{"live", "context-save", id.given, "text"}, 1, tagged},
            {{"live", "amend-signoff", id.given, "text"}, 1, tagged},
            {{"live", "suppress-drift", id.given, "proj"}, 1, tagged},
            {{"live", "signoff", id.given}, 1, tagged},
            {{"live", "psyche-download", id.given}, 1, "NO-CONTEXT:" + id.shown + " (no stored context)\n"},
            {{"live", "fork", id.given, "b"}, 1, fmt::format("INVALID_SRC:{0} ({0})\n", id.shown)},
            {{"live", "fork", "a", id.given}, 1, fmt::format("INVALID_NEW_ID:{0} ({0})\n", id.shown)},
            {{"new-alarm", id.given, "+1m", "hi"}, 1, "NEW-ALARM-INVALID: invalid agent id '" + id.shown + "'\n"},
            {{"_psyche-wrapper", id.given, "600", "1", "n"}, 2, tagged},
            {{"_echo-commune", uuid, id.given, "p"}, 2, tagged},
        };
        for (const auto& c : cases) {
            auto r = run_zor(c.args, fed);
            std::string line;
            // The failure label replaces the id with its byte count, so a 4096-byte id does not
            // flood the test output.
            for (const auto& a : c.args)
                line += (a == id.given ? "<id of " + std::to_string(a.size()) + " bytes>" : a) + " ";
            // The two internal commands, _psyche-wrapper and _echo-commune, refuse with status 2.
            // The user commands refuse with 1, each under its own tag, with the id escaped the
            // same way.
            EXPECT_EQ(r.exit_code, c.status) << line;
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(r.err, c.err) << line;
        }
        // The chooser answers in JSON on standard output, the refused id shown the same way.
        auto pick = run_zor({"live", "pick-spec", "--resolve", id.given});
        EXPECT_EQ(pick.exit_code, 0);
        EXPECT_EQ(pick.err, "");
        using common::core::json::dump_compact, common::core::json::Json;
        // Doubled braces are literal braces for fmt. dump_compact turns the escaped id and the
        // error text into JSON strings, so the whole line, field order included, is compared byte
        // for byte.
        EXPECT_EQ(pick.out, fmt::format(R"({{"kind":"resolve","name":{},"error":{},)"
                                        R"("in_this_repo_history":false,"live":false,"other_repos":[]}})"
                                        "\n",
                                        dump_compact(Json(id.shown)), dump_compact(Json("invalid id: " + id.shown))))
            << pick.out;
    }
    // Nothing was made for any of them.
    EXPECT_FALSE(std::filesystem::exists(home.home() / "psyches" / "tracked" / "agents" / std::string(65, 'x')));
}
