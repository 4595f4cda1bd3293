// `zor plugin-session-start` run as the CLI runs it: hook JSON on standard
// input, CLAUDE_ENV_FILE in the environment.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/stamp.hpp"
#include "common/tracked/store.hpp"
#include "live/wrapper/classify.hpp"
#include "support/git_repo.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/io.hpp"
#include "zor/hooks/primer.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;
using hooktest::HookHome;
using hooktest::run_hook;

namespace {

// Both ids have the 8-4-4-4-12 shape, so a fire request can be built from PRIOR and NEW passes as
// an environment-file value.
const std::string PRIOR = "12345678-1234-1234-1234-123456789012";
const std::string NEW = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// extra is spliced in just before the closing brace, so it must start with a comma, for example
// ,"agent_type":"psyche".
std::string input(const std::string& source, const std::string& session = NEW, const std::string& extra = "") {
    return R"({"session_id":")" + session + R"(","transcript_path":"/t.jsonl","cwd":"/w","hook_event_name":"SessionStart","source":")" +
           source + "\"" + extra + "}";
}

// The exact text the hook is expected to append: ZOR, LIVE (ZOR's path plus " live") and, only for
// a nonempty session, ZOR_SESSION_ID. env_lines() with no session is what an unreadable input
// yields.
std::string env_lines(const std::string& session = "") {
    std::string exe = hooktest::exe_text();
    std::string out = "export ZOR=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n";
    if (!session.empty())
        out += "export ZOR_SESSION_ID=\"" + session + "\"\n";
    return out;
}

// <dir>/git: logs each run's arguments to `log`, then runs the git found on PATH now.
fs::path logging_git(const fs::path& dir, const fs::path& log) {
    // The real git is looked up before PATH is changed, so the wrapper execs it by full path and
    // never finds itself.
    const std::string real = testsupport::real_git();
    // Each git run appends one line of its arguments, so the number of line feeds in the log
    // equals the number of runs.
    testsupport::write_file(dir / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
    // owner_all includes execute permission; without it a PATH lookup would pass the wrapper over.
    fs::permissions(dir / "git", fs::perms::owner_all);
    return dir;
}

}  // namespace

// ZOR and LIVE are written in every case. ZOR_SESSION_ID is written only for a string id that
// passes the value check. A missing, empty, null or non-string id is dropped silently, while a
// string holding a quote, a $( ) or a line feed is dropped with a warning.
TEST(SessionStart, EnvironmentLinesForEveryKindOfInput) {
    struct Case {
        std::string stdin_text;
        std::string session_line;  // expected ZOR_SESSION_ID value, empty for none
        bool warns;
    };
    const Case cases[] = {
        {input("startup"), NEW, false},
        {"", "", false},
        {"not json", "", false},
        {"{}", "", false},
        {R"({"session_id":""})", "", false},
        {R"({"session_id":null})", "", false},
        {R"({"session_id":7})", "", false},
        {R"({"session_id":"a\"b"})", "", true},
        {R"j({"session_id":"$(touch pwned)"})j", "", true},
        {R"({"session_id":"a\nexport X=1"})", "", true},
    };
    // Each case gets a fresh home, so the environment file starts empty and env_text is just this
    // run's lines.
    for (const auto& c : cases) {
        HookHome home;
        auto r = run_hook("plugin-session-start", c.stdin_text);
        EXPECT_EQ(r.exit_code, 0) << c.stdin_text;
        EXPECT_EQ(home.env_text(), env_lines(c.session_line)) << c.stdin_text;
        EXPECT_EQ(r.err.find("WARNING: not writing ZOR_SESSION_ID") != std::string::npos, c.warns)
            << c.stdin_text << "\n" << r.err;
    }
}

// Input beyond the hook caps is unreadable input: the session's start still
// runs to its end (environment lines, settings sync, resume blocks).
TEST(SessionStart, InputBeyondTheCapsIsReadAsUnreadableAndTheStartRunsOn) {
    // head leaves the "pad" string open. too_large fills it with MAX_HOOK_INPUT_BYTES of 'x', so
    // the input exceeds the cap by the head and closing bytes. too_deep closes pad and nests
    // MAX_HOOK_JSON_DEPTH brackets inside the object, one level past the cap.
    const std::string head = R"({"session_id":")" + NEW + R"(","source":"startup","pad":")";
    const std::string too_large = head + std::string(zor::hooks::io::MAX_HOOK_INPUT_BYTES, 'x') + "\"}";
    const std::string too_deep =
        head + "\",\"x\":" + std::string(zor::hooks::io::MAX_HOOK_JSON_DEPTH, '[') +
        std::string(zor::hooks::io::MAX_HOOK_JSON_DEPTH, ']') + "}";
    // text is a reference to the two strings above, which outlive the loop.
    const struct {
        const char* name;
        const std::string& text;
        const char* diagnostic;
    } cases[] = {
        {"too large", too_large, "[zor] HOOK_INPUT_TOO_LARGE: hook input over 4194304 bytes refused\n"},
        {"too deep", too_deep, "[zor] HOOK_INPUT_TOO_DEEP: hook input nested deeper than 128 levels refused\n"},
    };
    for (const auto& c : cases) {
        HookHome home;
        home.perch("sam", PerchState::Listener, PRIOR);
        // Without the settings file, the sync's skip message is a known second line on standard
        // error.
        fs::remove(home.settings_file());
        auto r = run_hook("plugin-session-start", c.text);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        // Standard error holds the refusal diagnostic and the sync line, and nothing else.
        EXPECT_EQ(r.err, std::string(c.diagnostic) + "[zor] settings.json sync: file missing, skipping\n") << c.name;
        EXPECT_EQ(home.env_text(), env_lines()) << c.name;
        // An unchanged recorded session id shows that nothing from the refused input was used.
        EXPECT_EQ(home.record("sam").session_id, PRIOR) << c.name << ": no session id read from it";
        // No source could be read, so no auto-pick is offered, yet the resume step still prints
        // the perch block.
        EXPECT_EQ(r.out.find("zoz-live-auto-pick"), std::string::npos) << c.name;
        EXPECT_TRUE(r.out.starts_with("<zor-active-perch id=\"sam\"")) << c.name << ": " << r.out;
    }
}

// An environment file that can't be written leaves the session without ZOR
// and LIVE: one line says so, and the start goes on.
TEST(SessionStart, AnEnvironmentFileThatCanNotBeWrittenIsNamed) {
    // arrange builds the case and returns the path to put in CLAUDE_ENV_FILE; why is the system
    // error text expected inside the warning.
    struct Case {
        const char* what;
        std::function<fs::path(HookHome&)> arrange;  // returns CLAUDE_ENV_FILE
        std::string why;
    };
    // A missing folder, a directory and a symbolic link each make the write fail. The link's
    // message is the one an open that refuses to follow a final symbolic link reports.
    const Case cases[] = {
        {"folder missing", [](HookHome& h) { return h.root() / "gone" / "env"; }, "No such file or directory"},
        {"a directory",
         [](HookHome& h) {
             fs::create_directories(h.root() / "dir");
             return h.root() / "dir";
         },
         "Is a directory"},
        {"a link",
         [](HookHome& h) {
             testsupport::write_file(h.root() / "real-env", "");
             fs::create_symlink(h.root() / "real-env", h.root() / "env-link");
             return h.root() / "env-link";
         },
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        HookHome home;
        const fs::path env = c.arrange(home);
        home.env().set("CLAUDE_ENV_FILE", env.string());
        auto r = run_hook("plugin-session-start", input("startup"));
        EXPECT_EQ(r.exit_code, 0) << c.what;
        // The warning names the path and the system's reason, and it is the whole of standard
        // error: the start continues past it.
        EXPECT_EQ(r.err, "[zor] WARNING: could not write the environment file " + env.string() + ": " + c.why +
                             "; this session's shell commands get no ZOR or LIVE\n")
            << c.what;
    }
}

// On a full disk or past a file-size limit the append used to stop mid-line
// (`export ZOR="<part of the path>`, a stray `exp`), which no shell could
// source, while the warning said nothing was written: now it is so.
TEST(SessionStart, AnAppendThatFailsLeavesTheEnvironmentFileAsItWasAndSaysSo) {
    // Each room lets the append stop at a different point partway through the new lines.
    const std::string before = "export OTHER=\"1\"\n";
    for (const std::size_t room : {3u, 20u, 50u}) {
        HookHome home;
        testsupport::write_file(home.env_file(), before);
        testsupport::RunResult r;
        {
            // The size limit lives only in this block, so it applies to the hook run and is lifted
            // before the checks read any file.
            testsupport::FileSizeLimit limit(before.size() + room);
            r = run_hook("plugin-session-start", input("startup"));
        }
        EXPECT_EQ(r.exit_code, 0) << room;
        EXPECT_NE(r.err.find("[zor] WARNING: could not write the environment file " + home.env_file().string() +
                             ": File too large; this session's shell commands get no ZOR or LIVE\n"),
                  std::string::npos)
            << room << ": " << r.err;
        // The file must be byte for byte as before: no partial export line may remain.
        EXPECT_EQ(home.env_text(), before) << "room for " << room << " bytes";
    }
}

// The executable's directory holds a $, so its path would expand inside double quotes.
TEST(SessionStart, AnExecutablePathTheShellWouldExpandIsNotWritten) {
    HookHome home;
    auto dir = home.root() / "odd$dir";
    fs::create_directories(dir);
    fs::copy_file(testsupport::zor_binary(), dir / "zor");
    auto r = hooktest::run_exe(dir / "zor", "plugin-session-start", input("resume"));
    EXPECT_EQ(r.exit_code, 0);
    // ZOR and LIVE are withheld, but the session id still passes its own check and is written. The
    // resume source means nothing else is printed.
    EXPECT_EQ(home.env_text(), "export ZOR_SESSION_ID=\"" + NEW + "\"\n");
    EXPECT_NE(r.err.find("[zor] WARNING: not writing ZOR"), std::string::npos) << r.err;
}

// For a Live perch, both clear and compact refresh the recorded session id to the new one. The
// output is one reorientation line, and one fire request is queued for the Psyche.
TEST(SessionStart, ClearOrCompactOfALiveAgentReorientsAndAsksItsPsyche) {
    for (const std::string source : {"clear", "compact"}) {
        HookHome home;
        home.perch("sam", PerchState::Live, PRIOR);
        auto r = run_hook("plugin-session-start", input(source));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The record is updated from the hook input's session id.
        EXPECT_EQ(home.record("sam").session_id, NEW) << source;
        // One line, the reorientation; no auto-pick and no resume blocks.
        ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        auto line = common::core::json::parse_strict(r.out);
        ASSERT_TRUE(line) << r.out;
        EXPECT_EQ((*line)["hookSpecificOutput"]["hookEventName"], "SessionStart");
        std::string context = (*line)["hookSpecificOutput"]["additionalContext"];
        EXPECT_TRUE(context.starts_with("<orbalt-reorientation id=\"sam\" live=\"true\">")) << context;
        // Sent as zor's own envelope, the only form the wrapper acts on.
        EXPECT_EQ(home.pending("sam-psyche"),
                  std::vector<std::string>{live::wrapper::classify::compose_fire_echo_commune_envelope(
                      "sam", "FIRE_ECHO_COMMUNE_NOW prior_session=" + PRIOR + " forward_to_self=true source=" + source)});
        // peek_all reads the spool without consuming it; exactly one row must be there, marked as
        // coming from zor.
        auto rows = common::msg::spool::peek_all("sam-psyche", common::core::kivery::kivery_dir());
        ASSERT_TRUE(rows && rows->size() == 1);
        EXPECT_EQ((*rows)[0].origin, common::msg::protocol::Origin::Zor);
    }
}

// The reorientation still happens and the session id is still refreshed, but no fire request goes
// out: the perch is not Live, has no prior id, or has a prior id that is not UUID-shaped.
TEST(SessionStart, ReorientationWithoutAFireRequest) {
    struct Case {
        const char* what;
        PerchState state;
        std::string recorded;
        std::string err;  // a diagnostic the run must print
    };
    const Case cases[] = {
        {"listener perch", PerchState::Listener, PRIOR, ""},
        {"no prior session", PerchState::Live, "", ""},
        {"prior id of another shape", PerchState::Live, "prior-uuid", "[FIRE-EC] malformed prior_session, skipping\n"},
    };
    for (const auto& c : cases) {
        HookHome home;
        home.perch("sam", c.state, c.recorded);
        auto r = run_hook("plugin-session-start", input("clear"));
        bool live = c.state == PerchState::Live;
        // r.out is a JSON line, so the tag's quotes appear in it escaped as \"; the searched text
        // uses that escaped form.
        EXPECT_NE(r.out.find(std::string("<orbalt-reorientation id=\\\"sam\\\" live=\\\"") + (live ? "true" : "false")),
                  std::string::npos)
            << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("zor-active-perch"), std::string::npos) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(home.record("sam").session_id, NEW) << c.what;
        // The absence of spool.db shows nothing was queued, not even an empty spool created.
        EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("sam-psyche") / "spool.db")) << c.what;
    }
}

// A reorientation needs source exactly "clear" or "compact", no agent_type, no team name and a
// perch. When any of these fails, the resume step runs instead and prints the perch block only
// when a perch exists.
TEST(SessionStart, NoReorientationForSubagentsTeamsOtherSourcesOrNoPerch) {
    struct Case {
        const char* what;
        std::string stdin_text;
        bool team = false;
        bool perch = true;
    };
    const Case cases[] = {
        {"agent_type", input("clear", NEW, R"(,"agent_type":"psyche")")},
        {"team member", input("clear"), true},
        {"resume", input("resume")},
        {"Clear", input("Clear")},
        {"STARTUP", input("STARTUP")},
        {"no perch", input("clear"), false, false},
    };
    for (const auto& c : cases) {
        HookHome home;
        if (c.team)
            home.env().set("CLAUDE_CODE_TEAM_NAME", "t");
        if (c.perch)
            home.perch("sam", PerchState::Listener, PRIOR);
        auto r = run_hook("plugin-session-start", c.stdin_text);
        EXPECT_EQ(r.out.find("orbalt-reorientation"), std::string::npos) << c.what;
        EXPECT_EQ(r.out.find("zoz-live-auto-pick"), std::string::npos) << c.what;
        // The resume step ran: the session's perch is introduced.
        EXPECT_EQ(r.out.find("<zor-active-perch id=\"sam\"") != std::string::npos, c.perch) << c.what << r.out;
    }
}

// The stale ZOR_SESSION_ID in the environment is ignored: the record takes NEW from the hook
// input, and the fire request still carries PRIOR.
TEST(SessionStart, AStaleSessionIdInTheEnvironmentDoesNotUndoTheRefresh) {
    HookHome home;
    home.perch("sam", PerchState::Live, PRIOR);
    home.env().set("ZOR_SESSION_ID", PRIOR);  // the ended session's, as the shell still had it
    auto r = run_hook("plugin-session-start", input("clear"));
    EXPECT_NE(r.out.find("orbalt-reorientation"), std::string::npos) << r.out;
    EXPECT_EQ(home.record("sam").session_id, NEW);
    EXPECT_EQ(home.pending("sam-psyche").size(), 1u);
}

// A primer record already on disk keeps the primer out, so the output is the auto-pick line alone,
// with standard error empty.
TEST(SessionStart, FreshStartOffersTheAutoPickOnlyToAPlainSession) {
    {
        HookHome home;
        testsupport::write_file(zor::hooks::primer::record_path(), "{}");  // the primer was offered long ago
        auto r = run_hook("plugin-session-start", input("startup"));
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        auto line = common::core::json::parse_strict(r.out);
        ASSERT_TRUE(line) << r.out;
        std::string context = (*line)["hookSpecificOutput"]["additionalContext"];
        EXPECT_TRUE(context.starts_with("<zoz-live-auto-pick>\n{\"kind\":")) << context;
        EXPECT_TRUE(context.ends_with("}\n</zoz-live-auto-pick>")) << context;
    }
    // Each marker is set to an empty string, which still silences all output, so its presence
    // rather than its value is what counts.
    for (const char* marker : {"ZOR_HANDOFF_CHILD", "ZOZ_TRAMPOLINE_GUARD", "ZOR_ECHO_COMMUNE", "ZOR_SKIP_RESUME",
                               "CLAUDE_CODE_TEAM_NAME"}) {
        HookHome home;
        home.env().set(marker, "");
        auto r = run_hook("plugin-session-start", input("startup"));
        EXPECT_EQ(r.out + r.err, "") << marker;
    }
    {
        // With a perch present, the output is plain text led by the resume block instead of an
        // auto-pick.
        HookHome home;  // an agent already attached: its resume block instead
        home.perch("sam", PerchState::Listener);
        auto r = run_hook("plugin-session-start", input("startup"));
        EXPECT_EQ(r.out.find("zoz-live-auto-pick"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.starts_with("<zor-active-perch id=\"sam\" live=\"false\">\n")) << r.out;
    }
}

// The primer goes to the first fresh session a person attends, once ever, in
// the one form the CLI reads: inside the auto-pick's line, or plain text after
// the resume blocks. Sessions that can't show it to a person leave it for later.
TEST(SessionStart, PrimerIsOfferedOnceToTheFirstFreshInteractiveSession) {
    // 1.10.23 is the built-in version, since no override is set here.
    const std::string primer_head = "<zoz-primer>\n  <version>1.10.23</version>\n";
    {
        HookHome home;
        // CLAUDE_CODE_SESSION_ATTENDED=1 marks the session as one a person sees.
        home.env().set("CLAUDE_CODE_SESSION_ATTENDED", "1");
        auto first = run_hook("plugin-session-start", input("startup"));
        auto line = common::core::json::parse_strict(first.out);
        ASSERT_TRUE(line) << first.out;  // still one JSON object
        std::string context = (*line)["hookSpecificOutput"]["additionalContext"];
        EXPECT_TRUE(context.starts_with("<zoz-live-auto-pick>\n")) << context;
        EXPECT_NE(context.find("</zoz-live-auto-pick>\n\n" + primer_head), std::string::npos) << context;
        EXPECT_TRUE(context.ends_with("</zoz-primer>")) << context;
        // After the primer is offered, the record holds the version and is readable and writable
        // by the owner only. The second run reads it and leaves the primer out while still
        // offering the auto-pick.
        EXPECT_EQ(testsupport::read_file(zor::hooks::primer::record_path()), "{\"version\":\"1.10.23\"}");
        EXPECT_EQ(fs::status(zor::hooks::primer::record_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        auto second = run_hook("plugin-session-start", input("startup"));
        EXPECT_EQ(second.out.find("zoz-primer"), std::string::npos) << second.out;
        EXPECT_NE(second.out.find("zoz-live-auto-pick"), std::string::npos) << second.out;
    }
    {
        // Plain-text form: resume block first, primer last, ending with a line feed.
        HookHome home;  // an agent attached: plain text only, the primer last
        home.env().set("CLAUDE_CODE_SESSION_ATTENDED", "1");
        home.perch("sam", PerchState::Listener);
        auto r = run_hook("plugin-session-start", input("startup"));
        EXPECT_TRUE(r.out.starts_with("<zor-active-perch id=\"sam\"")) << r.out;
        EXPECT_NE(r.out.find(primer_head), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("</zoz-primer>\n")) << r.out;
    }
    {
        // Entry point "cli" alone is enough to count the session as attended.
        HookHome home;  // a CLI that names only its entry point
        home.env().set("CLAUDE_CODE_ENTRYPOINT", "cli");
        EXPECT_NE(run_hook("plugin-session-start", input("startup")).out.find("<zoz-primer>"), std::string::npos);
    }
    struct Declined {
        const char* name;
        std::string stdin_text;
        std::vector<std::pair<const char*, const char*>> env;  // variables set
    };
    const std::pair<const char*, const char*> attended{"CLAUDE_CODE_SESSION_ATTENDED", "1"};
    // No primer for a non-startup source, a subagent, the summariser or scripted markers, or an
    // explicit attended=0 even when the entry point says cli. The sdk-cli entry point and an
    // environment that says nothing also get none.
    const Declined declined[] = {
        {"clear", input("clear"), {attended}},
        {"resume", input("resume"), {attended}},
        {"subagent", input("startup", NEW, R"(,"agent_type":"Explore")"), {attended}},
        {"summariser", input("startup"), {attended, {"ZOR_ECHO_COMMUNE", "1"}}},
        {"scripted", input("startup"), {attended, {"ZOR_SKIP_RESUME", "1"}}},
        {"headless run", input("startup"), {{"CLAUDE_CODE_SESSION_ATTENDED", "0"}}},
        {"headless run, entry point inherited",
         input("startup"),
         {{"CLAUDE_CODE_SESSION_ATTENDED", "0"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}}},
        {"headless run of an older CLI", input("startup"), {{"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}}},
        {"nothing told", input("startup"), {}},
    };
    for (const auto& d : declined) {
        HookHome home;
        for (const auto& [name, value] : d.env)
            home.env().set(name, value);
        auto r = run_hook("plugin-session-start", d.stdin_text);
        EXPECT_EQ(r.out.find("zoz-primer"), std::string::npos) << d.name << ": " << r.out;
        // Declined sessions write no record, so the primer remains pending for a session that can
        // show it.
        EXPECT_FALSE(fs::exists(zor::hooks::primer::record_path())) << d.name;  // kept for a session that can show it
    }
}

// The live context's stamp and counts are git children; a start asks git only
// what its blocks print.
TEST(SessionStart, ALivePerchsStartRunsOnlyTheGitItsPayloadNeeds) {
    // git_runs is the exact number of git processes the start may launch.
    struct Case {
        const char* what;
        bool stored;        // a saved context
        bool moved;         // a commit after the save
        size_t git_runs;
        const char* since;  // the printed count, when a context is printed
    };
    // No saved context means no git at all. A context at the head takes 3 runs and prints
    // commits_since="0"; one commit after the save takes 4 runs and prints commits_since="1".
    const Case cases[] = {
        {"no context yet", false, false, 0, nullptr},
        {"context at the head", true, false, 3, "commits_since=\"0\""},
        {"context behind the head", true, true, 4, "commits_since=\"1\""},
    };
    for (const auto& c : cases) {
        HookHome h;
        testsupport::GitRepo project(h.work());
        project.commit("first");
        h.perch("sam", PerchState::Live);
        ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("sam")) << c.what;
        if (c.stored)
            testsupport::write_file(common::core::kivery::agent_worktree_path("sam") / "live_context.md",
                                    common::tracked::stamp::yaml_frontmatter(common::tracked::stamp::stamp()) +
                                        "Working on the parser.\n");
        if (c.moved)
            project.commit("second");
        // The logging wrapper goes on PATH only after the repository and the context are set up,
        // so the log holds only the hook's own git runs.
        const fs::path log = h.root() / "git.log";
        h.env().set("PATH", logging_git(h.root() / "bin", log).string() + ":" + std::getenv("PATH"));

        auto r = run_hook("plugin-session-start", input("startup"));
        EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
        const std::string runs = testsupport::read_file(log).value_or("");
        // One log line per run, so the line-feed count is the run count.
        EXPECT_EQ(static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n')), c.git_runs) << c.what << "\n" << runs;
        EXPECT_EQ(r.out.find("<psyche-context id=\"sam\">") != std::string::npos, c.since != nullptr) << c.what;
        if (c.since) {
            EXPECT_NE(r.out.find(c.since), std::string::npos) << c.what << r.out;
        }
    }
}

// An environment file whose last line lacks its line feed (a tool of the
// user's appended to it): that line stays whole, and the settings sync finds
// the ZOR line that follows it.
TEST(SessionStart, AnEnvironmentFileWithoutAFinalLineFeedKeepsItsLastLine) {
    // The file's last line has no line feed; the hook must add one before its own lines, or its
    // export would run onto the PATH line.
    HookHome home;
    const std::string last = "export PATH=\"/opt/tool/bin:$PATH\"";
    testsupport::write_file(home.env_file(), last);
    testsupport::write_file(home.settings_file(), R"({"env":{"ZOR":"OLD"}})");
    auto r = run_hook("plugin-session-start", input("resume"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(home.env_text(), last + "\n" + env_lines(NEW));
    // The sync's report shows it read the new ZOR line appended after the unterminated one.
    EXPECT_NE(r.err.find("[zor] synced settings.json env: ZOR=" + hooktest::exe_text() + " "), std::string::npos)
        << r.err;
    // As the session's shell applies it.
    testsupport::RunOptions o;
    // bash sources the file with a known PATH: $0 carries the file's path, the file's $PATH
    // prepends /opt/tool/bin, and ZOR comes from the appended line.
    auto shell = testsupport::run_process(
        {"/bin/bash", "-c", "PATH=/usr/bin:/bin; . \"$0\"; printf '%s|%s' \"$PATH\" \"$ZOR\"", home.env_file().string()},
        o);
    EXPECT_EQ(shell.out, "/opt/tool/bin:/usr/bin:/bin|" + hooktest::exe_text()) << shell.err;
}

// The CLI reads a hook's output as one JSON object or as plain text, never a
// mix: a fresh start that offers the auto-pick hands it one object, the
// resume blocks (here of a perch that records no coding-agent process) and
// the primer in its context after the auto-pick block, in that order.
TEST(SessionStart, WithAnAutoPickEverythingRidesInOneJsonObject) {
    // Unattended with a primer record gives no primer; attended without a record gives one. The
    // perch records no parent process id.
    for (const bool attended : {false, true}) {
        HookHome home;
        if (attended)
            home.env().set("CLAUDE_CODE_SESSION_ATTENDED", "1");
        else
            testsupport::write_file(zor::hooks::primer::record_path(), "{}");
        home.perch("sam", PerchState::Listener, "", std::nullopt, std::nullopt);
        auto r = run_hook("plugin-session-start", input("startup"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        auto line = common::core::json::parse_strict(r.out);
        ASSERT_TRUE(line) << r.out;
        const std::string context = (*line)["hookSpecificOutput"]["additionalContext"];
        EXPECT_TRUE(context.starts_with("<zoz-live-auto-pick>\n")) << context;
        // The order is auto-pick block, blank line, resume block, then a blank line and the primer
        // when there is one. The last block keeps no trailing line break inside the context.
        EXPECT_NE(context.find("</zoz-live-auto-pick>\n\n<zor-active-perch id=\"sam\" live=\"false\">\n"),
                  std::string::npos)
            << context;
        if (attended) {
            EXPECT_NE(context.find("</zor-active-perch>\n\n<zoz-primer>\n"), std::string::npos) << context;
            EXPECT_TRUE(context.ends_with("</zoz-primer>")) << context;
        } else {
            EXPECT_TRUE(context.ends_with("</zor-active-perch>")) << context;
        }
    }
}
