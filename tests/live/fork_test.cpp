// Fork: refusals in order, byte-identical copies, the new agent's commit.

#include <gtest/gtest.h>

#include "common/core/lock.hpp"
#include "common/tracked/store.hpp"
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

// The seed's branches but main, one a line; empty without a seed.
std::string branches(const TempHome& th) {
    const fs::path seed = th.home() / "psyches" / "tracked" / "seed";
    if (!fs::exists(seed / "HEAD"))
        return "";
    return git(seed, {"for-each-ref", "--format=%(refname:short)", "refs/heads/a-*", "refs/heads/p-*"});
}

fs::path claim_of(const TempHome& th, const std::string& id) { return th.home() / "kivery" / id / ".fork-claim"; }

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
    // A refused fork makes nothing: no worktree, branch or perch of either id.
    for (const char* id : {"empty", "free", "taken"})
        EXPECT_FALSE(fs::exists(agent_dir(id))) << id;
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "free"));
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "taken" / ".fork-claim"));
    EXPECT_EQ(branches(th), "");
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

// A fork refused once it has made the new id's worktree (its copy failed)
// gives up what it made; one refused with the new id's folder already there
// leaves that folder as it was.
TEST(Fork, ARefusedForkGivesUpWhatItMade) {
    TempHome th;
    ASSERT_TRUE(live::context::context_save_result("src", "ctx body"));
    const std::string before = branches(th);
    fs::remove(context_file("src"));
    write_file(context_file("src") / "inner", "not a context file\n");  // unreadable as a file

    auto r = fork_files_only("src", "fresh");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("COPY_FAILED:")) << r.error();
    EXPECT_FALSE(fs::exists(agent_dir("fresh")));
    EXPECT_FALSE(fs::exists(th.home() / "kivery" / "fresh"));
    EXPECT_EQ(branches(th), before);
    EXPECT_TRUE(fs::exists(th.home() / "psyches" / "tracked" / "seed" / "HEAD"));
}

// What a fork killed at each of its steps leaves: the next fork onto the id
// finishes it, and doctor --fix's road gives the claim up with what the fork
// made while that is fresh. An unmarked claim beside a copied context is no
// fork that went through.
TEST(Fork, AForkKilledAtAnyStepIsFinishedOrGivenUp) {
    struct Case {
        const char* what;
        const char* claim;  // the claim's text
        bool worktree;      // the new id's worktree was made
        bool copied;        // ... and the context copied into it
        bool half = false;  // ... or only into the copy's temporary file
    };
    const Case cases[] = {
        {"after making its claim", "", false, false},
        {"after saying it makes the worktree", "made worktree\n", false, false},
        {"after making the worktree", "made worktree\n", true, false},
        {"before the copy's rename", "made worktree\n", true, false, true},
        {"after copying the context", "made worktree\n", true, true},
        {"after copying, its claim made by an older build", "", true, true},
        {"while marking its claim", "forke", true, true},
    };
    for (const Case& c : cases) {
        for (const bool by_doctor : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (by_doctor ? ", then doctor --fix" : ", then a fork"));
            TempHome th;
            ASSERT_TRUE(live::context::context_save_result("src", "ctx body"));
            const std::string before = branches(th);
            if (c.worktree) {
                ASSERT_TRUE(common::tracked::store::ensure_agent_worktree("fx"));
            }
            if (c.copied)
                write_file(context_file("fx"), read_file(context_file("src")).value());
            if (c.half)  // its writer's pid is no process
                write_file(agent_dir("fx") / testsupport::gone_writers_temp_name("live_context.md"), "ctx");
            write_file(claim_of(th, "fx"), c.claim);
            ASSERT_TRUE(live::fork::stale_claim("fx"));

            if (!by_doctor) {
                ASSERT_TRUE(fork_files_only("src", "fx"));
                EXPECT_EQ(read_file(context_file("fx")), read_file(context_file("src")));
                EXPECT_EQ(git(agent_dir("fx"), {"status", "--porcelain"}), "");
                EXPECT_NE(git(agent_dir("fx"), {"log", "--format=%s"}).find("context-save: fx live_context \u2014 fork"),
                          std::string::npos);
                EXPECT_TRUE(read_file(claim_of(th, "fx")).value_or("").starts_with("forked src "));
                EXPECT_FALSE(live::fork::stale_claim("fx"));
                continue;
            }
            EXPECT_FALSE(live::fork::clear_stale_claim("fx"));
            EXPECT_FALSE(fs::exists(claim_of(th, "fx")));
            EXPECT_FALSE(fs::exists(th.home() / "kivery" / "fx"));
            // A worktree that holds the copy stays; a fresh one goes with its branch.
            EXPECT_EQ(fs::exists(context_file("fx")), c.copied);
            if (!c.copied) {
                EXPECT_FALSE(fs::exists(agent_dir("fx")));
                EXPECT_EQ(branches(th), before);
            }
            EXPECT_TRUE(fork_files_only("src", "fx"));
        }
    }
}
