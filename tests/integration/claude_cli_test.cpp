// The real coding-agent CLI (the pinned build) against the loopback model
// stand-in: the behaviours zor relies on, checked once here so a new pin that
// changes one of them fails in one obvious place.
#include <cctype>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testsupport;

namespace {

constexpr const char* kSession = "0b7e5c1a-9d3f-4e2b-8a61-5c4d3e2f1a0b";

// A plugin whose hooks leave what they saw in $ZOR_T_HOOK_OUT/<event>.{stdin,env}
// and print a marker that the test then looks for in the model's request.
const char* kHookScript = R"sh(#!/bin/sh
out="$ZOR_T_HOOK_OUT/$1"
cat > "$out.stdin"
{
  echo "CLAUDE_ENV_FILE=$CLAUDE_ENV_FILE"
  echo "CLAUDE_PLUGIN_ROOT=$CLAUDE_PLUGIN_ROOT"
  echo "CLAUDE_PID=$CLAUDE_PID"
  echo "PARENT=$PPID"
  echo "GRANDPARENT=$(cut -d' ' -f4 /proc/$PPID/stat)"
} > "$out.env"
case "$1" in
  SessionStart) echo 'export ZOR_T_FROM_HOOK=1' >> "$CLAUDE_ENV_FILE"
    if [ -n "$ZOR_T_SESSION_START_OUT" ]; then cat "$ZOR_T_SESSION_START_OUT"; else echo "marker-session-start"; fi ;;
  UserPromptSubmit) echo "marker-prompt-submit" ;;
  PreToolUse) echo '{"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"marker-pre-tool"}}' ;;
esac
)sh";

const char* kHooksJson = R"({"hooks": {
  "SessionStart": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hook.sh SessionStart"}]}],
  "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hook.sh UserPromptSubmit"}]}],
  "PreToolUse": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hook.sh PreToolUse"}]}]
}})";

void write_probe_plugin(const fs::path& dir) {
    write_file(dir / ".claude-plugin/plugin.json",
               R"({"name": "probe", "version": "0.3.1", "description": "records what its hooks see"})");
    write_file(dir / "hooks/hooks.json", kHooksJson);
    write_file(dir / "hook.sh", kHookScript);
    fs::permissions(dir / "hook.sh", fs::perms::owner_all);
}

// KEY=VALUE lines of a file the hook wrote.
std::map<std::string, std::string> key_values(const fs::path& file) {
    std::map<std::string, std::string> kv;
    std::istringstream in(read_file(file).value_or(""));
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    return kv;
}

class ClaudeCli : public ::testing::Test {
protected:
    void SetUp() override {
        ZOR_SKIP_WITHOUT_REAL_CLAUDE();
        api.emplace(home.root(), std::vector<ModelRule>{
            {.last_user = "File created successfully", .text = "wrote it"},
            {.last_user = "haven't granted", .text = "was refused"},
            {.last_user = "please write", .tool_name = "Write",
             .tool_input = {{"file_path", (home.work() / "out.txt").string()}, {"content", "from the model\n"}}},
            {.last_user = "Bash completed", .text = "ran it"},
            {.last_user = "run bash", .tool_name = "Bash",
             .tool_input = {{"command", "echo \"v=$ZOR_T_FROM_HOOK\" > " + (home.work() / "bash.txt").string()},
                            {"description", "probe"}}},
            {.last_user = "magic word", .text = "abracadabra"},
            {.last_user = "bad request", .status = 400, .error = "refused on purpose"},
            {.last_user = "server error", .status = 500, .error = "broken on purpose"},
        }, ModelRule{.text = "plain answer"});
        claude.emplace(home, *api);
        hook_out = home.root() / "hook-out";
        fs::create_directories(hook_out);
        home.env().set("ZOR_T_HOOK_OUT", hook_out.string());
    }

    void TearDown() override {
        if (!HasFailure() || !api) return;
        // What the model saw, for the failure report.
        for (const auto& r : api->requests())
            std::cerr << "request " << r.seq << ": " << r.method << " " << r.path << " last user: " << r.last_user << "\n";
    }

    TempHome home;
    std::optional<FakeModelApi> api;
    std::optional<RealClaude> claude;
    fs::path hook_out;
};

TEST_F(ClaudeCli, PrintModeAnswersThePromptOnStdinFromTheStandIn) {
    auto r = claude->run({"-p"}, "say the magic word\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "abracadabra\n");

    auto requests = api->requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& req : requests) {
        // One endpoint is all the stand-in needs to answer.
        EXPECT_TRUE(req.is_message()) << req.method << " " << req.path;
        EXPECT_EQ(req.headers.at("x-api-key"), "<redacted>");
    }
    EXPECT_NE(requests.back().last_user.find("say the magic word"), std::string::npos);
}

// Every failure exits 1; an API error says so on standard output, where an
// answer would be.
TEST_F(ClaudeCli, FailuresExitOneAndSayWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;  // start of standard output
        std::string err;  // part of standard error
    };
    const Case cases[] = {
        {{"-p"}, "bad request\n", "API Error: 400 refused on purpose", ""},
        {{"-p"}, "server error\n", "API Error: 500 broken on purpose", ""},
        {{"-p"}, "", "", "Input must be provided"},
        {{"-p", "--resume", kSession}, "hi\n", "", "No conversation found with session ID: " + std::string(kSession)},
        {{"-p", "--session-id", "not-a-uuid"}, "hi\n", "", "Must be a valid UUID"},
    };
    for (const auto& c : cases) {
        auto r = claude->run(c.args, c.input);
        EXPECT_EQ(r.exit_code, 1) << c.input << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    auto json_out = claude->run({"-p", "--output-format", "json"}, "bad request\n");
    EXPECT_EQ(json_out.exit_code, 1);
    json j = json::parse(json_out.out);
    EXPECT_EQ(j.at("is_error"), true);
    EXPECT_EQ(j.at("result"), "API Error: 400 refused on purpose");
}

// A session started under our id is stored under the working directory's key
// and continues with --resume; JSON output carries the answer in "result".
TEST_F(ClaudeCli, SessionIdStartsASessionThatResumeContinues) {
    const fs::path cwd = home.work() / "a.b_c d";
    fs::create_directories(cwd);
    CwdGuard in(cwd);

    auto first = claude->run({"-p", "--session-id", kSession}, "first turn alpha\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "plain answer\n");

    // Every character but a letter or digit becomes '-'.
    std::string key = cwd.string();
    for (auto& c : key)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    const fs::path transcript = claude->config_dir() / "projects" / key / (std::string(kSession) + ".jsonl");
    EXPECT_TRUE(fs::exists(transcript)) << transcript;
    EXPECT_EQ(claude->transcript(kSession), transcript);

    auto again = claude->run({"-p", "--session-id", kSession}, "reuse\n");
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already in use"), std::string::npos) << again.err;

    auto second = claude->run({"-p", "--resume", kSession, "--output-format", "json"}, "second turn beta\n");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    json out = json::parse(second.out);
    EXPECT_EQ(out.at("result"), "plain answer");
    EXPECT_EQ(out.at("session_id"), kSession);
    EXPECT_EQ(out.at("is_error"), false);

    auto requests = api->message_requests();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back();
    EXPECT_NE(last.last_user.find("second turn beta"), std::string::npos);
    EXPECT_TRUE(last.mentions("first turn alpha"));
    EXPECT_EQ(last.headers.at("x-claude-code-session-id"), kSession);
    EXPECT_NE(read_file(transcript).value_or("").find("second turn beta"), std::string::npos);
}

// Edits need a permission mode in print mode; acceptEdits grants them as root,
// where skipping every check is refused outright.
TEST_F(ClaudeCli, AcceptEditsLetsThePrintModeModelWrite) {
    auto refused = claude->run({"-p"}, "please write\n");
    ASSERT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(refused.out, "was refused\n");
    EXPECT_FALSE(fs::exists(home.work() / "out.txt"));

    auto granted = claude->run({"-p", "--permission-mode", "acceptEdits"}, "please write\n");
    ASSERT_EQ(granted.exit_code, 0) << granted.err;
    EXPECT_EQ(granted.out, "wrote it\n");
    EXPECT_EQ(read_file(home.work() / "out.txt"), "from the model\n");

    if (::geteuid() == 0) {
        auto skip = claude->run({"-p", "--dangerously-skip-permissions"}, "please write\n");
        EXPECT_EQ(skip.exit_code, 1);
        EXPECT_NE(skip.err.find("root"), std::string::npos) << skip.err;
    }
}

// Hooks of a plugin loaded for one session: what they get, and which of
// their outputs reach the model.
TEST_F(ClaudeCli, PluginDirHooksRunAndTheirOutputReachesTheModel) {
    const fs::path plugin = home.root() / "probe";
    write_probe_plugin(plugin);

    auto r = claude->run({"-p", "--plugin-dir", plugin.string(), "--allowedTools", "Bash"}, "run bash\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ran it\n");
    // The environment file's exports reach the session's shell commands.
    EXPECT_EQ(read_file(home.work() / "bash.txt"), "v=1\n");

    json start = json::parse(read_file(hook_out / "SessionStart.stdin").value_or("null"));
    ASSERT_TRUE(start.is_object());
    EXPECT_EQ(start.value("hook_event_name", ""), "SessionStart");
    EXPECT_EQ(start.value("source", ""), "startup");
    EXPECT_EQ(start.value("cwd", ""), home.work().string());
    const std::string session = start.value("session_id", "");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(fs::path(start.value("transcript_path", "")).filename(), session + ".jsonl");

    auto env = key_values(hook_out / "SessionStart.env");
    EXPECT_EQ(env["CLAUDE_PLUGIN_ROOT"], plugin.string());
    ASSERT_FALSE(env["CLAUDE_ENV_FILE"].empty());
    EXPECT_EQ(read_file(env["CLAUDE_ENV_FILE"]), "export ZOR_T_FROM_HOOK=1\n");
    // The CLI runs each hook command through a shell: the hook's parent is
    // that shell, its grandparent the CLI.
    EXPECT_EQ(env["GRANDPARENT"], env["CLAUDE_PID"]);

    json prompt = json::parse(read_file(hook_out / "UserPromptSubmit.stdin").value_or("null"));
    EXPECT_EQ(prompt.value("prompt", ""), "run bash\n");
    EXPECT_EQ(prompt.value("session_id", ""), session);

    auto requests = api->message_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests.front().mentions("marker-session-start"));
    EXPECT_TRUE(requests.front().mentions("marker-prompt-submit"));
    EXPECT_FALSE(requests.front().mentions("marker-pre-tool"));
    EXPECT_TRUE(requests.back().mentions("marker-pre-tool"));
}

// What a SessionStart hook prints reaches the model as one JSON object's
// context or as plain text: output that starts with a JSON line and goes on
// with text is no JSON object, and the model gets all of it, braces and
// escapes included, as text.
TEST_F(ClaudeCli, SessionStartOutputIsOneJsonObjectOrPlainText) {
    const fs::path plugin = home.root() / "probe";
    write_probe_plugin(plugin);
    const std::string json_line =
        R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"ctx-json-7e1\nsecond line"}})";
    const struct {
        const char* what;
        std::string out;
        std::string seen;    // in the model's request
        std::string unseen;  // not in it
    } cases[] = {
        {"json", json_line + "\n", "SessionStart hook additional context: ctx-json-7e1\nsecond line", "hookSpecificOutput"},
        {"json then text", json_line + "\nplain-text-3c9\n",
         "SessionStart:startup hook success: " + json_line + "\nplain-text-3c9", "additional context: ctx-json-7e1"},
        {"text", "plain-text-3c9\n", "SessionStart:startup hook success: plain-text-3c9", "hookSpecificOutput"},
    };
    for (const auto& c : cases) {
        write_file(home.root() / "start-out", c.out);
        home.env().set("ZOR_T_SESSION_START_OUT", (home.root() / "start-out").string());
        auto r = claude->run({"-p", "--plugin-dir", plugin.string()}, "say the magic word\n");
        ASSERT_EQ(r.exit_code, 0) << c.what << r.err;
        const auto requests = api->message_requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.back().mentions(c.seen)) << c.what;
        EXPECT_FALSE(requests.back().mentions(c.unseen)) << c.what;
    }
}

// SessionStart runs again on resume, compact and clear, with the source;
// /compact keeps the session id, /clear starts a new one.
TEST_F(ClaudeCli, SessionStartTellsResumeCompactAndClearApart) {
    const fs::path plugin = home.root() / "probe";
    write_probe_plugin(plugin);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string source;
        bool same_session;
    };
    const Case cases[] = {
        {{"--session-id", kSession}, "first\n", "startup", true},
        {{"--resume", kSession}, "second\n", "resume", true},
        {{"--resume", kSession}, "/compact\n", "compact", true},
        {{"--resume", kSession}, "/clear\n", "clear", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-p", "--plugin-dir", plugin.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        fs::remove(hook_out / "SessionStart.stdin");
        auto r = claude->run(args, c.input);
        ASSERT_EQ(r.exit_code, 0) << c.input << r.out << r.err;
        json start = json::parse(read_file(hook_out / "SessionStart.stdin").value_or("null"));
        ASSERT_TRUE(start.is_object()) << c.input;
        EXPECT_EQ(start.value("source", ""), c.source);
        EXPECT_EQ(start.value("session_id", "") == kSession, c.same_session) << start.dump();
    }
}

// A local marketplace installs with the CLI's own commands, offline; the
// installed plugin's hooks then run in every session of that config.
TEST_F(ClaudeCli, LocalMarketplaceInstallsAPluginOffline) {
    const fs::path market = home.root() / "market";
    write_file(market / ".claude-plugin/marketplace.json",
               R"({"name": "testmarket", "owner": {"name": "Zor Test"},
                   "plugins": [{"name": "probe", "source": "./plugins/probe", "version": "0.3.1"}]})");
    write_probe_plugin(market / "plugins/probe");

    auto add = claude->run({"plugin", "marketplace", "add", market.string()});
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
    auto install = claude->run({"plugin", "install", "probe@testmarket"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    const fs::path cached = claude->config_dir() / "plugins/cache/testmarket/probe/0.3.1";
    EXPECT_TRUE(fs::exists(cached / "hooks/hooks.json"));
    EXPECT_TRUE(fs::exists(cached / ".claude-plugin/plugin.json"));
    json installed = json::parse(read_file(claude->config_dir() / "plugins/installed_plugins.json").value_or("null"));
    ASSERT_TRUE(installed.is_object());
    EXPECT_EQ(installed.value("version", 0), 2);
    const json& entry = installed["plugins"]["probe@testmarket"][0];
    EXPECT_EQ(entry.value("installPath", ""), cached.string());
    EXPECT_EQ(entry.value("version", ""), "0.3.1");
    json settings = json::parse(read_file(claude->config_dir() / "settings.json").value_or("null"));
    EXPECT_EQ(settings["enabledPlugins"]["probe@testmarket"], true);

    auto r = claude->run({"-p"}, "say the magic word\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "abracadabra\n");
    ASSERT_FALSE(api->message_requests().empty());
    EXPECT_TRUE(api->message_requests().back().mentions("marker-session-start"));
    // A directory marketplace's plugin runs from its source, not from the cache copy.
    EXPECT_EQ(key_values(hook_out / "SessionStart.env")["CLAUDE_PLUGIN_ROOT"], (market / "plugins/probe").string());
}

}  // namespace
