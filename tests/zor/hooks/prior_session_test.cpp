// The prior-session snapshot of a session start and the fire-echo-commune
// request it sends, against the wrapper's own parser.

#include <chrono>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/process.hpp"
#include "common/core/records.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/send.hpp"
#include "live/wrapper/classify.hpp"
#include "platform/socket.hpp"
#include "support/hooks_support.hpp"
#include "zor/hooks/prior_session.hpp"

using common::core::records::PerchState;
using zor::hooks::prior_session::build_fire_echo_commune_body;
using zor::hooks::prior_session::is_claude_uuid_shape;
using zor::hooks::prior_session::snapshot_prior_session_id;

TEST(PriorSession, UuidShape) {
    for (const char* good : {"12345678-1234-1234-1234-123456789012", "ABCDEF12-3456-7890-ABCD-EF0123456789",
                             "00000000-0000-0000-0000-000000000000"})
        EXPECT_TRUE(is_claude_uuid_shape(good)) << good;
    for (const char* bad :
         {"12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123", "",
          "123456781234-1234-1234-123456789012-", "12345678X1234-1234-1234-123456789012",
          "ZZZZZZZZ-1234-1234-1234-123456789012", "path/trav-1234-1234-1234-123456789012",
          "12345678-1234-1234-1234-12345678901G", "../etc/passwd", "not-a-uuid"})
        EXPECT_FALSE(is_claude_uuid_shape(bad)) << bad;
}

TEST(PriorSession, BodyIsWhatTheWrapperParses) {
    const std::string uuid = "12345678-1234-1234-1234-123456789012";
    EXPECT_EQ(build_fire_echo_commune_body(uuid, "clear"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true "
              "source=clear");
    for (const char* source : {"clear", "compact"}) {
        auto body = build_fire_echo_commune_body(uuid, source);
        ASSERT_TRUE(body);
        auto parsed = live::wrapper::classify::parse_fire_echo_commune_now(*body);
        EXPECT_EQ(parsed, (live::wrapper::classify::FireEchoCommune{uuid, true, source})) << *body;
    }
    for (const char* bad : {"", "not-a-uuid", "../etc/passwd"})
        EXPECT_FALSE(build_fire_echo_commune_body(bad, "clear")) << bad;
}

TEST(PriorSession, SnapshotReadsTheRecordOfThisProcessesSession) {
    hooktest::HookHome home;
    const std::string clear = R"({"session_id":"new-uuid","source":"clear"})";
    EXPECT_EQ(snapshot_prior_session_id(clear), std::nullopt);  // no perch on disk
    // This test process's own session (the lookup runs here, not in a child).
    auto me = common::core::process::get_parent_pid();
    ASSERT_TRUE(me);
    home.perch("sam", PerchState::Live, "prior-uuid", std::nullopt, *me);
    EXPECT_EQ(snapshot_prior_session_id(clear), "prior-uuid");
    EXPECT_EQ(home.record("sam").session_id, "prior-uuid");  // read, never changed
    for (const char* input : {"", "not json", "{}", R"({"session_id":""})"})
        EXPECT_EQ(snapshot_prior_session_id(input), std::nullopt) << input;
    home.perch("sam", PerchState::Live, "", std::nullopt, *me);
    EXPECT_EQ(snapshot_prior_session_id(clear), std::nullopt);
}

// A Psyche whose listener takes the connection and never answers (its poll
// stopped) must not hold the session start: the request waits in its spool.
TEST(PriorSession, FireRequestToAStalledPsycheIsSpooledWithinTheHookBudget) {
    hooktest::HookHome home;
    auto stalled = platform::socket::TcpListener::bind_loopback();  // never accepts
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(common::msg::registry::register_agent("sam-psyche", *stalled->local_addr(),
                                                      common::core::kivery::kivery_dir()));
    const std::string uuid = "12345678-1234-1234-1234-123456789012";
    const auto start = std::chrono::steady_clock::now();
    zor::hooks::prior_session::dispatch_fire_echo_commune("sam", uuid, "clear");
    const auto took = std::chrono::steady_clock::now() - start;
    // The budget is 2 s; a wait for the ACK beyond it would take the whole ACK window.
    EXPECT_LT(took, common::msg::send::ACK_TIMEOUT);
    EXPECT_EQ(home.pending("sam-psyche"), std::vector<std::string>{live::wrapper::classify::compose_fire_echo_commune_envelope(
                                              "sam", *build_fire_echo_commune_body(uuid, "clear"))});
}
