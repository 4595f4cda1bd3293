// zor's plugin in the real coding-agent CLI: installed from the staged
// marketplace with the CLI's own commands, one session run against the model
// stand-in. Its SessionStart writes the environment file and the perch's
// session id, a clear re-orients the agent and asks its Psyche for an echo
// commune, a message queued for the perch reaches the model through the
// prompt hook, the headless session leaves the primer alone and Stop runs the
// version check.

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "common/msg/spool.hpp"
#include "live/wrapper/classify.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testsupport;

namespace {

// The Bash tool sets up a live perch for the session, with the session id the
// environment file gave its shell. (A hand-off child: the cache copy the CLI
// installed is newer than the copy the hooks run from, and a poll would hand
// over to it.)
const std::string kSetUpPerch =
    "ZOR_HANDOFF_CHILD=1 \"$ZOR\" poll sam --setup --live --session-id \"$ZOR_SESSION_ID\" --pulse-interval 0";

std::string user_line(const std::string& text) {
    return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

std::vector<json> json_lines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto j = json::parse(line, nullptr, false); !j.is_discarded())
            out.push_back(std::move(j));
    return out;
}

std::vector<std::string> pending_bodies(const std::string& id) {
    std::vector<std::string> out;
    if (auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()))
        for (auto& r : *rows)
            out.push_back(r.body);
    return out;
}

}  // namespace

TEST(PluginInTheRealCli, InstallsAndItsHooksWireTheSession) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    FakeModelApi api(home.root(),
                     {{.last_user = "PULSE_TRIGGER", .text = "perch ready"},
                      {.last_user = "start-perch", .tool_name = "Bash",
                       .tool_input = {{"command", kSetUpPerch}, {"description", "set up a perch"}}}},
                     ModelRule{.text = "ok"});
    RealClaude claude(home, api);

    // A copy of the staged marketplace: the CLI runs a directory marketplace's
    // plugin from its source, which must not change under the test.
    const fs::path market = home.root() / "marketplace";
    fs::copy(ZOR_STAGED_MARKETPLACE, market, fs::copy_options::recursive);
    auto add = claude.run({"plugin", "marketplace", "add", market.string()});
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
    auto install = claude.run({"plugin", "install", "zoz@morvat"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    const fs::path cached = claude.config_dir() / "plugins/cache/morvat/zoz/1.10.23";
    EXPECT_EQ(::access((cached / "zor").c_str(), X_OK), 0);

    // Deferred: only a hook hands it out (the perch's own poll leaves it).
    ASSERT_TRUE(common::msg::spool::spool_message_deferred("sam", "ann", "MARKER-7f3a", common::core::kivery::kivery_dir()));

    auto r = claude.run({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                         "--allowedTools", "Bash"},
                        user_line("start-perch") + user_line("/clear") + user_line("after-clear"),
                        std::chrono::seconds(180));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    std::map<std::string, json> session_start;  // source -> its hook_response line
    for (auto& line : json_lines(r.out))
        if (line.value("subtype", "") == "hook_response" && line.value("hook_event", "") == "SessionStart")
            session_start[line.value("hook_name", "")] = line;
    ASSERT_TRUE(session_start.contains("SessionStart:startup")) << r.out;
    ASSERT_TRUE(session_start.contains("SessionStart:clear")) << r.out;
    const std::string first = session_start["SessionStart:startup"].value("session_id", "");
    const std::string second = session_start["SessionStart:clear"].value("session_id", "");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);

    // The environment file of the first session, applied to its Bash tool.
    auto env_text = read_file(claude.config_dir() / "session-env" / first / "sessionstart-hook-0.sh");
    ASSERT_TRUE(env_text);
    std::istringstream env_lines(*env_text);
    std::string zor_line, live_line, id_line, extra;
    std::getline(env_lines, zor_line);
    std::getline(env_lines, live_line);
    std::getline(env_lines, id_line);
    EXPECT_FALSE(std::getline(env_lines, extra)) << *env_text;
    ASSERT_TRUE(zor_line.starts_with("export ZOR=\"") && zor_line.ends_with("/zor\"")) << zor_line;
    const std::string exe = zor_line.substr(12, zor_line.size() - 13);
    EXPECT_TRUE(exe == (market / "zoz/zor").string() || exe == (cached / "zor").string()) << exe;
    EXPECT_EQ(live_line, "export LIVE=\"" + exe + " live\"");
    EXPECT_EQ(id_line, "export ZOR_SESSION_ID=\"" + first + "\"");

    // The clear: the perch now records the new session, the agent was
    // re-oriented, and its Psyche was asked about the session that ended.
    auto info = common::core::types::parse_info_json(read_file(common::core::kivery::info_file("sam")).value_or(""));
    ASSERT_TRUE(info) << "no perch: the Bash tool's poll did not run";
    EXPECT_EQ(info->state, common::core::types::PerchState::Live);
    EXPECT_EQ(info->session_id, second);
    EXPECT_NE(session_start["SessionStart:clear"].value("output", "").find(
                  "<orbalt-reorientation id=\\\"sam\\\" live=\\\"true\\\">"),
              std::string::npos)
        << session_start["SessionStart:clear"].dump();
    EXPECT_EQ(pending_bodies("sam-psyche"),
              std::vector<std::string>{live::wrapper::classify::compose_fire_echo_commune_envelope(
                  "sam", "FIRE_ECHO_COMMUNE_NOW prior_session=" + first + " forward_to_self=true source=clear")});

    // The queued message reached the model through the prompt hook, once.
    int mentions = 0;
    bool auto_pick = false, primer = false;
    for (const auto& req : api.message_requests()) {
        auto_pick = auto_pick || req.mentions("SessionStart hook additional context: <zoz-live-auto-pick>");
        primer = primer || req.mentions("<zoz-primer>");
        if (req.mentions("UserPromptSubmit hook success: <zor_messages>") &&
            req.mentions("<zor_message from=\"ann\" priority=\"high\">MARKER-7f3a</zor_message>"))
            ++mentions;
    }
    EXPECT_GE(mentions, 1);
    EXPECT_TRUE(auto_pick);
    EXPECT_FALSE(primer);  // a headless run leaves it to a session a person attends
    EXPECT_TRUE(pending_bodies("sam").empty());
    // The Stop hook ran the version check for the agent: its first check records the version.
    EXPECT_EQ(read_file(common::core::kivery::last_seen_version_path()), "{\"version\":\"1.10.23\"}");
    if (HasFailure())
        for (const auto& req : api.requests())
            std::cerr << "request " << req.seq << " " << req.path << " last user: " << req.last_user << "\n";
}
