// Where a Psyche's markers go: a REPLY or NOTIFY that reaches neither its
// target's listener nor its spool leaves a trace in the wrapper's log, and
// the wrapper goes on; one-line blocks route, what the tags dropped is
// named, a target without a perch gets its reply queued as `zor send` queues
// it, and a chain of replies between agents ends.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using testsupport::TempHome;
using namespace wrapper_test;

TEST(WrapperMarkers, LostReplyAndNotifyAreLoggedWithTargetAndWhy) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "hello psyche")});
    w.polls.push_back({0, msg("carol", "second")});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        if (s.args[1] == "--session-id")
            return Answer{"ready"};
        if (s.input->find("hello psyche") != std::string::npos)
            return Answer{"[REPLY]\nhi bob\n[/REPLY]\n[NOTIFY]\nbob said hello\n[/NOTIFY]"};
        return Answer{"[REPLY]\nhi carol\n[/REPLY]"};
    };
    auto state = make_state(w);
    const fs::path decoy = h.root() / "decoy.db";
    testsupport::write_file(decoy, "not a spool of ours");
    make_perch("carol");
    for (const char* id : {"bob", SELF}) {
        if (id != std::string(SELF))
            make_perch(id);
        fs::create_symlink(decoy, common::core::kivery::perch_dir(id) / "spool.db");
    }
    state.run();

    const std::string log = log_text();
    for (const std::string line : {"[MARKER] REPLY to bob LOST: not taken live (no listener registered) and its "
                                   "spool refused it: refusing the spool of bob: a symbolic link",
                                   "[MARKER] NOTIFY to t LOST: not taken live (no listener registered) and its "
                                   "spool refused it: refusing the spool of t: a symbolic link"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The next message was still answered and its reply delivered.
    EXPECT_EQ(spooled("carol"), std::vector<std::string>{"hi carol"});
    EXPECT_EQ(testsupport::read_file(decoy), "not a spool of ours");
}

TEST(WrapperMarkers, OneLineBlocksRouteAndWhatTagsDroppedIsNamed) {
    TempHome h;
    make_ready(PSYCHE);
    make_perch("bob");
    World w;
    w.polls.push_back({0, msg("bob", "ping")});
    w.polls.push_back({0, msg("bob", "again")});
    w.polls.push_back({0, msg("ghost", "boo")});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        if (s.args[1] == "--session-id")
            return Answer{"ready"};
        if (s.input->find("ping") != std::string::npos)
            return Answer{"[REPLY] pong from the psyche [/REPLY]"};
        if (s.input->find("again") != std::string::npos)
            return Answer{"[REPLY]\nstarted, never closed"};
        return Answer{"[REPLY] who? [/REPLY]"};
    };
    auto state = make_state(w);
    state.run();

    EXPECT_EQ(spooled("bob"), std::vector<std::string>{"pong from the psyche"});
    const std::string log = log_text();
    EXPECT_EQ(occurrences(log, "[MARKER] nothing routed; dropped: REPLY never closed (21 chars)"), 1u) << log;
    // A sender need not have a perch: its reply is queued in its spool, as
    // `zor send` queues it, for its next poll.
    EXPECT_EQ(spooled("ghost"), std::vector<std::string>{"who?"});
    EXPECT_EQ(log.find("not sent"), std::string::npos) << log;
}

// Two Psyches answering each other would run paid turns for ever: each reply
// counts one hop more than its message, and past eight none is sent. A
// message that counts none (a person's, a Self's) starts the count again.
TEST(WrapperMarkers, AChainOfRepliesBetweenAgentsStopsAfterEightHops) {
    TempHome h;
    make_ready(PSYCHE);
    make_perch("bo-psyche");
    auto counted = [](int hops) {
        return "<EVENT type=\"msg\" from=\"bo-psyche\" hops=\"" + std::to_string(hops) + "\">ping</EVENT>\n";
    };
    World w;
    w.polls.push_back({0, msg("bo-psyche", "ping")});
    w.polls.push_back({0, counted(7)});
    w.polls.push_back({0, counted(8)});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        return Answer{s.args[1] == "--session-id" ? "ready" : "[REPLY]\npong\n[/REPLY]"};
    };
    auto state = make_state(w);
    state.run();

    auto rows = common::msg::spool::peek_all("bo-psyche", common::core::kivery::kivery_dir());
    ASSERT_TRUE(rows);
    std::vector<std::uint32_t> hops;
    for (const auto& r : *rows)
        hops.push_back(r.hops);
    EXPECT_EQ(hops, (std::vector<std::uint32_t>{1, 8}));
    EXPECT_EQ(occurrences(log_text(), "[MARKER] REPLY to bo-psyche not sent: 9 replies between agents in a row, "
                                      "the limit is 8"),
              1u)
        << log_text();
}

// What a model writes in a reply, bracket words included, reaches the sender
// whole and as written.
TEST(WrapperMarkers, AReplyWithBracketWordsReachesTheSenderWhole) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "status?")});
    const std::string reply = "Status:\n[OK] build passed\n[FAIL] 2 tests failed\nPlan:\n[TODO] write the test\n"
                              "[/TODO]\nsee the docs [/NOTE]\ndone";
    w.cli = [&](const common::core::spawn::ChildSpec& s) {
        return Answer{s.args[1] == "--session-id" ? "ready" : "[REPLY]\n" + reply + "\n[/REPLY]\n"};
    };
    auto state = make_state(w);
    state.run();

    EXPECT_EQ(spooled("bob"), std::vector<std::string>{reply});
    EXPECT_EQ(log_text().find("dropped"), std::string::npos) << log_text();
}

// A plain answer that quotes a JSON line is the answer: its markers route and
// a quoted error flag fails no run.
TEST(WrapperMarkers, AnAnswerThatQuotesJsonIsRoutedAsText) {
    for (const std::string quoted : {"{\"result\": \"ok\"}", "{\"is_error\": true}"}) {
        SCOPED_TRACE(quoted);
        TempHome h;
        make_ready(PSYCHE);
        World w;
        w.polls.push_back({0, msg("bob", "what did the tool say?")});
        w.cli = [&](const common::core::spawn::ChildSpec& s) {
            return Answer{s.args[1] == "--session-id"
                              ? "ready"
                              : "The tool printed:\n" + quoted + "\n[REPLY]\nhere is my answer\n[/REPLY]\n"};
        };
        auto state = make_state(w);
        state.run();

        EXPECT_EQ(spooled("bob"), std::vector<std::string>{"here is my answer"});
        EXPECT_EQ(w.resumes().size(), 1u) << log_text();
    }
}
