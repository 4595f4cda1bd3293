// Fork: refusals in order, byte-identical copies, the new agent's commit.

#include <gtest/gtest.h>

#include "common/core/lock.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "support/lc_support.hpp"

using live::fork::fork_files_only;
using namespace lctest;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

void give_perch(const TempHome& th, const std::string& id) {
    write_file(th.home() / "kivery" / id / "info.json", "{}");
}

}  // namespace

TEST(Fork, RefusalsInOrder) {
    TempHome th;
    put_context("src", "ctx\n");
    give_perch(th, "src");
    give_perch(th, "taken");
    struct Case {
        const char* src;
        const char* new_id;
        const char* error;
    } cases[] = {
        {"../x", "../y", "INVALID_SRC:../x (../x)"},
        {"src", "../y", "INVALID_NEW_ID:../y (../y)"},
        {"src", "src", "INVALID_FORK:src src and new_id must differ"},
        {"src", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
        {"empty", "free", "NO_CONTEXT:empty (no agents/empty/live_context.md \u2014 nothing to fork)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fork_files_only(c.src, c.new_id).error(), c.error) << c.src << " " << c.new_id;
    EXPECT_FALSE(fs::exists(context_file("taken")));
    EXPECT_FALSE(fs::exists(context_file("free")));
    // the no-context refusal comes after both worktrees were ensured
    EXPECT_TRUE(fs::exists(agent_dir("free") / ".git"));
    // a perch directory without info.json is no perch
    fs::create_directories(th.home() / "kivery" / "dironly");
    EXPECT_TRUE(fork_files_only("src", "dironly"));
}

TEST(Fork, TheNewIdIsClaimedOnceAndAFailedForkGivesItUp) {
    TempHome th;
    put_context("src", "ctx\n");
    EXPECT_TRUE(fork_files_only("empty", "fx").error().starts_with("NO_CONTEXT:"));
    EXPECT_TRUE(fork_files_only("src", "fx")) << "the refused fork gave its claim up";
    // Claimed, the id is taken before its perch has a record.
    auto again = fork_files_only("src", "fx");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "COLLISION:fx already has a perch (use a different new_id)");
}

TEST(Fork, CopiesBytesAndCommitsForTheNewAgent) {
    TempHome th;
    make_repo(th.work());
    ASSERT_TRUE(live::context::context_save_result("src", "ctx body"));
    write_file(agent_dir("src") / "memformat.xml", "<memformat>x</memformat>");
    put_context("plain", "only context\r\n\xe2\x80\x94\n");

    ASSERT_TRUE(fork_files_only("src", "dst"));
    EXPECT_EQ(read_file(context_file("dst")).value(), read_file(context_file("src")).value());
    EXPECT_EQ(read_file(agent_dir("dst") / "memformat.xml").value(), "<memformat>x</memformat>");
    EXPECT_EQ(git(agent_dir("dst"), {"log", "-1", "--pretty=%s"}), "context-save: dst memformat \u2014 fork");
    auto files = git(agent_dir("dst"), {"show", "--name-only", "--pretty=", "HEAD"});
    for (const char* f : {"live_context.md", "memformat.xml", "info.json"})
        EXPECT_NE(files.find(f), std::string::npos) << f;

    ASSERT_TRUE(fork_files_only("plain", "plain2"));
    EXPECT_EQ(read_file(context_file("plain2")).value(), "only context\r\n\xe2\x80\x94\n");
    EXPECT_FALSE(fs::exists(agent_dir("plain2") / "memformat.xml"));
    EXPECT_EQ(git(agent_dir("plain2"), {"log", "-1", "--pretty=%s"}), "context-save: plain2 live_context \u2014 fork");
}

TEST(Fork, FailedCopyIsReported) {
    TempHome th;
    put_context("src", "ctx\n");
    fs::create_directories(context_file("dst") / "blocker");  // target is a non-empty directory
    auto r = fork_files_only("src", "dst");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("COPY_FAILED:" + context_file("src").string() + " -> " +
                                      context_file("dst").string() + " ("))
        << r.error();
}

// What a fork killed right after making its claim leaves: the file, no holder.
TEST(Fork, AClaimDiesWithItsForkAndOneHeldStaysTaken) {
    TempHome th;
    put_context("src", "ctx\n");
    const fs::path claim = th.home() / "kivery" / "fx" / ".fork-claim";
    write_file(claim, "");
    EXPECT_TRUE(live::fork::stale_claim("fx"));

    // A live fork's claim is held: the id is taken while it lasts.
    {
        auto held = common::core::lock::FileLock::file(claim, std::chrono::milliseconds(0));
        ASSERT_TRUE(held);
        EXPECT_FALSE(live::fork::stale_claim("fx"));
        EXPECT_EQ(live::fork::clear_stale_claim("fx"), std::errc::device_or_resource_busy);
        EXPECT_TRUE(fork_files_only("src", "fx").error().starts_with("COLLISION:fx"));
    }
    // Its holder gone, the next fork takes the claim over and marks it done.
    ASSERT_TRUE(fork_files_only("src", "fx"));
    EXPECT_EQ(read_file(context_file("fx")).value_or(""), "ctx\n");
    EXPECT_TRUE(read_file(claim).value_or("").starts_with("forked src "));
    EXPECT_FALSE(live::fork::stale_claim("fx"));
    EXPECT_TRUE(fork_files_only("src", "fx").error().starts_with("COLLISION:fx"));

    // doctor --fix's road: a stale one is removed, nothing else.
    write_file(th.home() / "kivery" / "fy" / ".fork-claim", "");
    EXPECT_FALSE(live::fork::clear_stale_claim("fy"));
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "fy" / ".fork-claim"));
    EXPECT_TRUE(fs::exists(claim));
}
