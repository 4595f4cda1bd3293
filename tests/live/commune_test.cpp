/*
 * Tests commune: the exact EVENT envelope with its escaped body, how a commune target's liveness
 * is judged from its perch, and what a commune writes or refuses. A successful commune_result
 * spools the envelope to the <id>-psyche perch, writes the last-commune epoch cursor, and bumps
 * the roster without moving last_used. A refusal returns an error string and writes none of these.
 * make_perch and spooled come from lifecycle_support; DEAD_PID is a pid that is not running.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "live/agent_ids.hpp"
#include "live/commune.hpp"
#include "support/guards.hpp"
#include "support/lifecycle_support.hpp"

namespace fs = std::filesystem;
using namespace live::commune;
using common::tracked::stamp::Stamp;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;
using namespace lifecycle_test;

TEST(CommuneEnvelope, ExactBytesWithEscapedBody) {
    Stamp full{"m", "p", "main", "abc1234", "hello"};
    Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
    // Stamp fields that are absent are left out as attributes. The present ones follow in a fixed
    // order after machine and project.
    EXPECT_EQ(commune_envelope("ts", full, "body"),
              R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" )"
              R"(head_subject="hello">body</EVENT>)");
    EXPECT_EQ(commune_envelope("ts", bare, "body"), R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">body</EVENT>)");
    // In the body, < & " and > become entities, a newline becomes <br>, and a CR becomes &#13;, so
    // a body cannot close the element early.
    EXPECT_EQ(commune_envelope("ts", bare, "a<b&c\nd\"</EVENT>\r"),
              "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">a&lt;b&amp;c<br>d&quot;&lt;/EVENT&gt;"
              "&#13;</EVENT>");
}

TEST(Commune, QueuesForAPsycheWithoutReadyAndBumpsTheRoster) {
    TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    make_perch("self-psyche", DEAD_PID, false, std::nullopt);
    // The body is trimmed of surrounding whitespace before wrapping, giving "update one".
    auto r = commune_result("self", "  \n update one \t\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->psyche_id, "self-psyche");
    // The target's perch is not ready, so the message is only queued in the spool.
    EXPECT_FALSE(r->delivered);

    auto rows = spooled("self-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind("<EVENT type=\"commune\" timestamp=\"", 0), 0u);
    EXPECT_NE(rows[0].find(">update one</EVENT>"), std::string::npos) << rows[0];

    auto cursor = read_file(common::core::kivery::last_commune_epoch_path("self"));
    ASSERT_TRUE(cursor);
    // The cursor file holds a positive epoch number as text.
    EXPECT_GT(std::stoll(*cursor), 0);

    auto roster = live::agent_ids::read_global();
    EXPECT_EQ(roster.version, 2u);
    ASSERT_EQ(roster.ids.size(), 1u);
    EXPECT_EQ(roster.ids[0].id, "self");
    EXPECT_EQ(roster.ids[0].last_active.back(), 'Z');
    // The commune bumps the roster with a kind that leaves last_used empty.
    EXPECT_EQ(roster.last_used, "");
}

TEST(Commune, LivenessFollowsPidThenParent) {
    TempHome h;
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    // The test's own pid is used as a pid that is surely alive.
    make_perch("alive", me, true, std::nullopt);
    make_perch("parent-alive", DEAD_PID, true, me);
    make_perch("both-dead", DEAD_PID, true, DEAD_PID);
    make_perch("no-parent", DEAD_PID, true, std::nullopt);
    make_perch("not-ready", me, false, std::nullopt);
    fs::create_directories(common::core::kivery::perch_dir("busy"));
    write_file(common::core::kivery::ready_file("busy"), "");
    // A pid that is not a number, on a ready perch, counts as live.
    write_file(common::core::kivery::info_file("busy"),
               R"({"zor_id":"busy","started":"x","mode":"listen","pid":"BUSY","session_id":"s","state":"psyche"})");
    EXPECT_TRUE(is_commune_target_live("alive"));
    EXPECT_TRUE(is_commune_target_live("parent-alive"));
    EXPECT_TRUE(is_commune_target_live("busy"));
    EXPECT_FALSE(is_commune_target_live("both-dead"));
    EXPECT_FALSE(is_commune_target_live("no-parent"));
    // A live pid on a perch that is not ready is still not a target.
    EXPECT_FALSE(is_commune_target_live("not-ready"));
    EXPECT_FALSE(is_commune_target_live("missing"));
}

TEST(Commune, DeadReadyPsycheIsQueuedAndLiveOneIsHandedOver) {
    TempHome h;
    for (const char* self : {"a", "b"})
        fs::create_directories(common::core::kivery::perch_dir(self));
    make_perch("a-psyche", DEAD_PID, true, DEAD_PID);
    auto queued = commune_result("a", "x");
    ASSERT_TRUE(queued);
    EXPECT_FALSE(queued->delivered);
    // A ready perch whose pid and parent are both dead gets its message queued, not delivered.
    EXPECT_EQ(spooled("a-psyche").size(), 1u);

    // Live by its record but with no listener registered: the delivery falls
    // back to the spool by itself, and the outcome says it was queued.
    make_perch("b-psyche", static_cast<std::uint32_t>(::getpid()), true, std::nullopt);
    auto live = commune_result("b", "y");
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->delivered);
    EXPECT_EQ(spooled("b-psyche").size(), 1u);
    // The cursor is written even when delivery fell back to the spool.
    EXPECT_TRUE(fs::exists(common::core::kivery::last_commune_epoch_path("b")));
}

TEST(Commune, RefusalsWriteNothing) {
    TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    struct Case {
        std::string id, body, error;
    } cases[] = {
        {"../x", "hi", "INVALID_ID:../x"},
        {"self", " \n\t\u3000 ", "empty commune body"},
        {"self", "hi", "NO_PERCH:self-psyche has no perch (start a live session first)"},
    };
    for (const auto& c : cases) {
        auto r = commune_result(c.id, c.body);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), c.error);
    }
    // No refusal left behind a cursor or a roster.
    EXPECT_FALSE(fs::exists(common::core::kivery::last_commune_epoch_path("self")));
    EXPECT_FALSE(fs::exists(live::agent_ids::global_path()));
}
