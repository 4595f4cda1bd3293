/*
 * Tests for build_spec, which reads the repo's agent roster and the agents' perches and returns a
 * JSON spec for choosing which agent to launch. Each test makes a temporary home, writes a roster
 * through agent_ids or as raw JSON in the work tree, and makes perches that are online (this
 * process's pid) or offline (a dead pid). It then compares the spec's kind, key order, option
 * labels and descriptions. Without a name the kind is prompt-new, auto, all-live or pick; with a
 * name it is resolve. sanitize_repo_prefix, which makes the starter prefix from the directory
 * name, is checked on its own.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"

#include "live/agent_ids.hpp"
#include "live/pick_spec.hpp"
#include "support/guards.hpp"
#include "support/lifecycle_support.hpp"

namespace fs = std::filesystem;
using namespace live::pick_spec;
using live::agent_ids::AgentIdsState;
using testsupport::CwdGuard;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

constexpr std::int64_t HOUR = 3600;

// A negative age gives a time in the future; the optional from iso_utc is dereferenced without a
// check.
std::string iso_ago(std::int64_t secs) {
    return *common::core::time::iso_utc(common::core::time::now_epoch_secs() - secs);
}

void write_roster(std::vector<live::agent_ids::AgentEntry> ids) {
    AgentIdsState st;
    st.ids = std::move(ids);
    ASSERT_TRUE(live::agent_ids::write_to(live::agent_ids::global_path(), st));
}

// An online perch gets this test's own pid so that the liveness check finds a running process; an
// offline one gets DEAD_PID.
void make_perch(const std::string& id, bool online, std::optional<std::string> cwd) {
    lifecycle_test::make_perch(id, online ? ::getpid() : lifecycle_test::DEAD_PID, online, std::nullopt, std::move(cwd));
}

std::vector<std::string> labels(const Json& spec) {
    std::vector<std::string> out;
    for (const auto& o : spec["options"])
        out.push_back(o["label"]);
    return out;
}

// Keys come back in the spec's iteration order, and the expected lists rely on that order being
// the one build_spec wrote them in.
std::vector<std::string> keys(const Json& spec) {
    std::vector<std::string> out;
    for (const auto& [k, v] : spec.items())
        out.push_back(k);
    return out;
}

}  // namespace

// Anything other than ASCII letters, digits, '-' and '_' is dropped, including both bytes of the
// UTF-8 é. A name left empty gives nullopt, and the result is capped at 52 characters. The loop
// checks that a 52-character prefix plus '-' plus any starter name still passes validate_id.
TEST(PickSpecPrefix, SanitizesDirectoryNames) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"my.project", "myproject"}, {"foo bar", "foobar"}, {"repo(1)", "repo1"},
        {".", std::nullopt},         {"...", std::nullopt}, {"", std::nullopt},
        {"A-b_9", "A-b_9"},          {std::string(60, 'a'), std::string(52, 'a')},
        {"caf\xc3\xa9", "caf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_repo_prefix(c.in), c.want) << c.in;
    for (const auto& s : STARTER_POOL) {
        EXPECT_TRUE(common::core::id_validate::validate_id(s.name)) << s.name;
        EXPECT_TRUE(common::core::id_validate::validate_id(std::string(52, 'a') + "-" + std::string(s.name)));
    }
}

// With no roster, the labels are the working directory's name plus '-' and each starter, for
// example "repo-bug-handler". The body lists the whole pool, runner included, and does not end in
// a newline. A directory named "..." sanitizes to nothing, so the starters then carry no prefix.
TEST(PickSpec, PromptNewOffersPrefixedStarters) {
    TempHome h;
    fs::create_directories(h.root() / "repo");
    CwdGuard cwd(h.root() / "repo");
    Json spec = build_spec(std::nullopt);
    EXPECT_EQ(keys(spec), (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
    EXPECT_EQ(spec["kind"], "prompt-new");
    EXPECT_EQ(labels(spec), (std::vector<std::string>{"repo-bug-handler", "repo-executor", "repo-planner"}));
    EXPECT_EQ(spec["options"][0]["description"], "starter: bug investigation specialist");
    std::string body = spec["body_addendum"];
    EXPECT_EQ(body.rfind("No agents in this repo's history yet. Pick a starter or type your own short single-word "
                         "ID.\n\nFull starter pool:\n- repo-bug-handler \u2014 starter: bug investigation specialist\n",
                         0),
              0u);
    EXPECT_NE(body.find("\n- repo-runner \u2014 starter: build/CI runs\n\n(Or type any other ID \u2014 must match "
                        "[A-Za-z0-9_-]{1,64}.)"),
              std::string::npos);
    EXPECT_NE(body.back(), '\n');

    fs::create_directories(h.root() / "...");
    CwdGuard dots(h.root() / "...");
    EXPECT_EQ(labels(build_spec(std::nullopt))[0], "bug-handler");
}

// Exactly one offline agent gives auto with its id. Once every agent is online, all-live offers
// "Fork <id>" for the three most recent by roster time, so the 9-hour-old one is left out. Each
// description gives the age and whether the perch's cwd is this work tree; on1 has no cwd and
// still counts as this repo.
TEST(PickSpec, ChoosesTheKindFromOnlineAndOfflineAgents) {
    TempHome h;
    // One offline agent among online ones: launch it without asking.
    write_roster({{"on1", iso_ago(60)}, {"off", iso_ago(HOUR)}, {"on2", iso_ago(120)}});
    make_perch("on1", true, std::nullopt);
    make_perch("on2", true, h.work().string());
    EXPECT_EQ(build_spec(std::nullopt).dump(), R"({"kind":"auto","id":"off"})");

    // All online: fork one, three most recent first.
    make_perch("off", true, (h.root() / "elsewhere").string());
    write_roster({{"on1", iso_ago(60)}, {"off", iso_ago(HOUR)}, {"on2", iso_ago(120)}, {"old", iso_ago(9 * HOUR)}});
    make_perch("old", true, std::nullopt);
    Json spec = build_spec(std::nullopt);
    EXPECT_EQ(keys(spec), (std::vector<std::string>{"kind", "header", "question", "options"}));
    EXPECT_EQ(spec["kind"], "all-live");
    EXPECT_EQ(labels(spec), (std::vector<std::string>{"Fork on1", "Fork on2", "Fork off"}));
    EXPECT_EQ(spec["options"][0]["description"], "live (1m ago, this repo)");
    EXPECT_EQ(spec["options"][1]["description"], "live (2m ago, this repo)");
    EXPECT_EQ(spec["options"][2]["description"], "live (1h ago, other repo)");
}

// Offline agents are ordered newest first, and only three become options. The future time sorts
// first and shows "0s ago". The body lists every agent, with "zz" and its unreadable time last,
// described as relative_time(0, now).
TEST(PickSpec, PickListsOfflineAgentsByRecency) {
    TempHome h;
    write_roster({{"five-d", iso_ago(5 * 24 * HOUR)},
                  {"three-h", iso_ago(3 * HOUR)},
                  {"zz", "garbage"},
                  {"one-d", iso_ago(24 * HOUR)},
                  {"future", iso_ago(-HOUR)}});
    Json spec = build_spec(std::nullopt);
    EXPECT_EQ(keys(spec), (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
    EXPECT_EQ(spec["kind"], "pick");
    EXPECT_EQ(spec["question"], "Which agent to launch?");
    EXPECT_EQ(labels(spec), (std::vector<std::string>{"future", "three-h", "one-d"}));
    EXPECT_EQ(spec["options"][0]["description"], "0s ago");
    EXPECT_EQ(spec["options"][1]["description"], "3h ago");
    std::string body = spec["body_addendum"];
    EXPECT_EQ(body, fmt::format("All known agents in this repo:\n- future \u2014 0s ago\n- three-h \u2014 3h ago\n"
                                "- one-d \u2014 1d ago\n- five-d \u2014 5d ago\n- zz \u2014 {}\n\n"
                                "(Or type a different name as 'Other'.)",
                                common::core::time::relative_time(0, common::core::time::now_epoch_secs())));
}

// A roster of bare names has no times, so the ties sort by id. An id that fails validation is
// dropped before choosing, which leaves "ok" to auto-launch; with no valid id left the kind falls
// back to prompt-new.
TEST(PickSpec, EqualTimesSortByIdentifierAndBadIdsNeverLaunch) {
    TempHome h;
    write_file(h.work() / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["zeta","alpha","mid"],"last_used":""})");
    EXPECT_EQ(labels(build_spec(std::nullopt)), (std::vector<std::string>{"alpha", "mid", "zeta"}));

    // A cloned roster naming a path is not offered for an automatic launch.
    write_file(h.work() / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["../../victim","ok"]})");
    EXPECT_EQ(build_spec(std::nullopt).dump(), R"({"kind":"auto","id":"ok"})");
    write_file(h.work() / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["../../victim"]})");
    EXPECT_EQ(build_spec(std::nullopt)["kind"], "prompt-new");
}

// in_this_repo_history comes from the roster. live needs an online perch and its ready file, since
// removing ready turns theirs to false. other_repos names the perch's cwd folder when it is
// outside this repo, or "<unknown>" for a perch with no cwd whose agent is not in the history.
// w-w1 has an online perch in another repo yet reports neither. An invalid or empty name adds an
// error field.
TEST(PickSpecResolve, DescribesHistoryLivenessAndOtherRepos) {
    TempHome h;
    fs::path other = h.root() / "other-repo";
    fs::create_directories(other);
    write_roster({{"mine", iso_ago(60)}, {"nohome", iso_ago(60)}});
    make_perch("mine", true, h.work().string());
    make_perch("theirs", true, other.string());
    make_perch("ghost", false, std::nullopt);
    make_perch("nohome", false, std::nullopt);
    make_perch("w-w1", true, other.string());

    auto resolve = [](const std::string& name) { return build_spec(name).dump(); };
    EXPECT_EQ(resolve("mine"),
              R"({"kind":"resolve","name":"mine","in_this_repo_history":true,"live":true,"other_repos":[]})");
    EXPECT_EQ(resolve("nohome"),
              R"({"kind":"resolve","name":"nohome","in_this_repo_history":true,"live":false,"other_repos":[]})");
    EXPECT_EQ(resolve("absent"),
              R"({"kind":"resolve","name":"absent","in_this_repo_history":false,"live":false,"other_repos":[]})");
    EXPECT_EQ(resolve("theirs"), R"({"kind":"resolve","name":"theirs","in_this_repo_history":false,"live":true,)"
                                 R"("other_repos":["other-repo"]})");
    EXPECT_EQ(resolve("ghost"), R"({"kind":"resolve","name":"ghost","in_this_repo_history":false,"live":false,)"
                                R"("other_repos":["<unknown>"]})");
    EXPECT_EQ(resolve("w-w1"),
              R"({"kind":"resolve","name":"w-w1","in_this_repo_history":false,"live":false,"other_repos":[]})");
    fs::remove(common::core::kivery::perch_dir("theirs") / "ready");
    EXPECT_EQ(resolve("theirs"), R"({"kind":"resolve","name":"theirs","in_this_repo_history":false,"live":false,)"
                                 R"("other_repos":["other-repo"]})");

    EXPECT_EQ(resolve("../etc/passwd"),
              R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: ../etc/passwd",)"
              R"("in_this_repo_history":false,"live":false,"other_repos":[]})");
    EXPECT_EQ(build_spec(std::string(""))["error"], "invalid id: ");
}
