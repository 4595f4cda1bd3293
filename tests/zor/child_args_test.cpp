// The argument lists zor builds to run itself parse back into what they mean,
// so the builders and the command tree cannot drift apart.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "cli/parse.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/wrapper.hpp"
#include "live/wrapper/wrapper_handoff.hpp"
#include "zor/poll_support.hpp"

namespace {

// Prepends "zor" as the program name the parser expects first; a parse error is recorded as a
// non-fatal failure with its rendered text, and a failed parse or one with no command yields a
// default Commands, so the get_if checks below fail at ASSERT_NE instead of dereferencing nothing.
cli::commands::Commands parse_back(std::vector<std::string> args) {
    args.insert(args.begin(), "zor");
    auto r = cli::parse::Cli::try_parse_from(args);
    if (!r) ADD_FAILURE() << r.error().rendered;
    if (!r || !r->command) return {};
    return *r->command;
}

}  // namespace

TEST(ChildArgs, InnerPollParsesAsAPsycheOneShot) {
    // Pins the exact list, order included, so a change to the builder shows here before the round
    // trip below.
    EXPECT_EQ(live::wrapper::wrapper::inner_poll_args("me-psyche", 60),
              (std::vector<std::string>{"poll", "me-psyche", "listen", "--psyche", "--pulse-interval", "60", "--once"}));
    // Ids that begin with one or two dashes must come back as the id, not be taken as options.
    for (const std::string id : {"me-psyche", "-me-psyche", "--x"}) {
        auto c = parse_back(live::wrapper::wrapper::inner_poll_args(id, 900));
        const auto* p = std::get_if<cli::commands::Commands::Poll>(&c.value);
        ASSERT_NE(p, nullptr) << id;
        EXPECT_EQ(p->id, id);
        EXPECT_EQ(p->mode, "listen");
        EXPECT_TRUE(p->psyche && p->once);
        EXPECT_FALSE(p->setup || p->live);
        EXPECT_EQ(p->pulse_interval, 900u);
        // The built list carries no timeout, so 500 is what the parser fills in when none is
        // given.
        EXPECT_EQ(p->timeout, 500u);
        EXPECT_FALSE(p->session_id);
    }
}

TEST(ChildArgs, PsycheWrapperHandOffKeepsItsFourFields) {
    // Maximum values check that both numbers survive the trip through text without truncation.
    const auto u64max = std::numeric_limits<std::uint64_t>::max();
    const auto u32max = std::numeric_limits<std::uint32_t>::max();
    // An empty name and a dash-led name must still reach session_name unchanged.
    for (const std::string name : {"zoz-me", "-odd", ""}) {
        auto c = parse_back(live::wrapper::wrapper_handoff::wrapper_args("me", u64max, u32max, name));
        const auto* w = std::get_if<cli::commands::Commands::PsycheWrapper>(&c.value);
        ASSERT_NE(w, nullptr) << name;
        EXPECT_EQ(w->self_id, "me");
        EXPECT_EQ(w->period, u64max);
        EXPECT_EQ(w->gen, u32max);
        EXPECT_EQ(w->session_name, name);
    }
}

TEST(ChildArgs, EchoCommunePutsFlagsFirstAndKeepsThem) {
    // Both flags come before the three positionals in the built list.
    EXPECT_EQ(live::wrapper::echo_fire::build_inner_argv("u", "s", "p", true, true),
              (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"}));
    // All four pairings of the two flags, so neither flag's value is tied to the other's.
    for (bool force : {false, true})
        for (bool forward : {false, true}) {
            // Every positional but the uuid begins with a dash, so each must still land in its own
            // field.
            auto c = parse_back(live::wrapper::echo_fire::build_inner_argv("0b5c-uuid", "-self", "-self-psyche", force, forward));
            const auto* e = std::get_if<cli::commands::Commands::EchoCommune>(&c.value);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->force, force);
            EXPECT_EQ(e->forward_to_self, forward);
            EXPECT_EQ(e->session_uuid, "0b5c-uuid");
            EXPECT_EQ(e->self_id, "-self");
            EXPECT_EQ(e->psyche_id, "-self-psyche");
        }
}

// The lists that really start our children: an id that begins with '-'
// reaches the child as that id, not as an option (nor as a request for help).
TEST(ChildArgs, ChildArgumentListsKeepAnIdThatBeginsWithADash) {
    // "-h" would otherwise read as a request for help, and a lone "-" is a further edge case;
    // "plain" is the control.
    for (const std::string id : {"-h", "--fix", "-", "plain"}) {
        const std::string psyche = id + "-psyche";
        auto echo = parse_back(live::wrapper::echo_fire::build_inner_argv("0b5c-uuid", id, psyche, true, false));
        const auto* e = std::get_if<cli::commands::Commands::EchoCommune>(&echo.value);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_TRUE(e->force && !e->forward_to_self);
        EXPECT_EQ(e->self_id, id);
        EXPECT_EQ(e->psyche_id, psyche);

        // The session name is built from the dash-led id, so it too begins with a dash.
        auto wrapper = parse_back(live::wrapper::wrapper_handoff::wrapper_args(id, 600, 3, psyche + "-3-10-00"));
        const auto* w = std::get_if<cli::commands::Commands::PsycheWrapper>(&wrapper.value);
        ASSERT_NE(w, nullptr) << id;
        EXPECT_EQ(w->self_id, id);
        EXPECT_EQ(w->period, 600u);
        EXPECT_EQ(w->gen, 3u);
        EXPECT_EQ(w->session_name, psyche + "-3-10-00");

        for (bool live : {false, true}) {
            // Live and psyche are passed as opposites, so each pass sets exactly one and checks
            // that neither leaks into the other.
            auto poll = parse_back(zor::poll_support::rewrite_listen_argv(psyche, live, !live));
            const auto* p = std::get_if<cli::commands::Commands::Poll>(&poll.value);
            ASSERT_NE(p, nullptr) << id;
            EXPECT_EQ(p->id, psyche);
            EXPECT_EQ(p->mode, "listen");
            EXPECT_EQ(p->live, live);
            EXPECT_EQ(p->psyche, !live);
        }
    }
}
