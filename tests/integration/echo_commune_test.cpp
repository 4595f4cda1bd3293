// `zor _echo-commune` with the real coding-agent CLI (the pinned build) as
// both Self's session and the summariser, against the loopback model stand-in.
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/spool.hpp"
#include "support/claude_cli.hpp"
#include "support/fake_model_api.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Self's session is started under this id, and _echo-commune is later given it to find that
// session's transcript.
constexpr const char* SESSION = "5d0c9a3e-7f21-4b6e-9c8d-2a1b0f3e4d5c";

// Reads every row queued for the perch without removing any; value() throws if peek_all returns no
// result, which fails the test.
std::vector<common::msg::spool::SpoolRow> spooled(const std::string& id) {
    return common::msg::spool::peek_all(id, common::core::kivery::kivery_dir()).value();
}

}  // namespace

// The summariser reaches the excerpt with an allowed tool in the added
// directory, and its JSON result becomes the brief.
TEST(EchoCommuneRealCli, ARealSessionBecomesABriefForPsycheAndSelf) {
    ZOR_SKIP_WITHOUT_REAL_CLAUDE();
    TempHome home;
    const fs::path psyche_dir = common::core::kivery::psyche_dir();
    // Any request that no rule matches gets the default answer, NO_EXCERPT.
    FakeModelApi api(home.root(),
                     {
                         // The summariser's second turn: the search found Self's words in
                         // line 1 of the excerpt ("<file>:1:...").
                         {.last_user = ".jsonl:1:", .match = "You write echo communes",
                          .text = "<commune>Self was pinged and answered pong.</commune>"},
                         {.last_user = "You write echo communes", .tool_name = "Grep",
                          .tool_input = {{"pattern", "ping-from-self"},
                                         {"path", psyche_dir.string()},
                                         {"output_mode", "content"}}},
                         // Self's own session.
                         {.last_user = "ping-from-self", .text = "pong"},
                     },
                     ModelRule{.text = "NO_EXCERPT"});
    RealClaude claude(home, api);

    // This one turn of Self's session creates the transcript that the commune summarises.
    auto self = claude.run({"-p", "--session-id", SESSION}, "ping-from-self\n");
    ASSERT_EQ(self.exit_code, 0) << self.err;
    ASSERT_TRUE(claude.transcript(SESSION));
    // Both perches get an info record naming SESSION, the Live state and the work directory, so
    // _echo-commune can resolve the sender and the receiver.
    for (const char* id : {"self", "self-psyche"}) {
        fs::create_directories(common::core::kivery::perch_dir(id));
        auto info = common::core::records::InfoJson::make(id, "listen", 999999999u, SESSION, common::core::records::PerchState::Live,
                                                  std::nullopt, home.work().string());
        write_file(common::core::kivery::info_file(id), common::core::records::to_json(info));
    }

    // The real CLI runs here as the summariser, so the timeout is longer than a plain command
    // needs.
    auto r = run_zor({"_echo-commune", "--force", "--forward-to-self", SESSION, "self", "self-psyche"},
                     {.stdin_text = "", .timeout = std::chrono::seconds(120)});
    // The requests are printed before the assert, because the assert stops the test and the dump
    // at the end would not run.
    if (r.exit_code != 0)
        for (const auto& req : api.message_requests())
            std::cerr << "request " << req.seq << " last user: " << req.last_user << "\n";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto psyche = spooled("self-psyche");
    ASSERT_EQ(psyche.size(), 1u) << r.err;
    // The brief reaches the Psyche as an echo_commune EVENT, with the <commune> tags removed from
    // the summariser's text.
    EXPECT_EQ(psyche[0].body.rfind(R"(<EVENT type="echo_commune" from="self-psyche" )", 0), 0u) << psyche[0].body;
    EXPECT_NE(psyche[0].body.find(">Self was pinged and answered pong.</EVENT>"), std::string::npos) << psyche[0].body;
    // With --forward-to-self, Self's spool gets the same body, byte for byte.
    auto forwarded = spooled("self");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].body, psyche[0].body);
    // The commune records when it ran, as a positive epoch value in a per-perch file.
    EXPECT_GT(std::stoll(read_file(common::core::kivery::last_commune_epoch_path("self")).value()), 0);

    // Only requests carrying the summariser's prompt are checked. At least one of them must name a
    // model containing "haiku"; Self's own session is not checked.
    bool asked_small_model = false;
    for (const auto& req : api.message_requests())
        if (req.mentions("You write echo communes"))
            asked_small_model = asked_small_model || req.body.value("model", "").find("haiku") != std::string::npos;
    EXPECT_TRUE(asked_small_model);
    if (HasFailure())
        for (const auto& req : api.message_requests())
            std::cerr << "request " << req.seq << " last user: " << req.last_user << "\n";
}
