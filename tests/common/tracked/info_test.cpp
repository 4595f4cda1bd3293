// Tracked agent record keeping: per-trigger bumps, writes only on change, the
// summary reader with its perch fallback.
#include <gtest/gtest.h>

#include "common/core/records.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/info.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::tracked::info;
using testsupport::TempHome;
using testsupport::read_file;
using testsupport::write_file;
using Json = nlohmann::ordered_json;

namespace {

// Each agent's tracked record is the info.json inside that agent's tracked directory.
fs::path info_path(const TempHome& h, const std::string& id) { return trackedtest::agent_dir(h, id) / "info.json"; }
// Dereferences read_file directly, so it may only be called once the record exists.
Json stored(const TempHome& h, const std::string& id) { return Json::parse(*read_file(info_path(h, id))); }
// An empty project list, for triggers that should record no project.
const std::vector<std::string> kNone;

}  // namespace

TEST(TrackedAgentRecord, WhatEachTriggerChanges) {
    TempHome h;
    struct Case {
        std::string trigger;
        std::vector<std::string> names;
        bool started, project;
    };
    // Expected effects: boot and migrate set last_started; commune, signoff and migrate record the
    // project; an unknown trigger records only the machine; commune with no names records no
    // project.
    const std::vector<Case> cases = {
        {"boot", {"p"}, true, false},      {"pulse", {"p"}, false, false}, {"commune", {"p"}, false, true},
        {"signoff", {"p"}, false, true},   {"migrate", {"p"}, true, true}, {"whatever", {"p"}, false, false},
        {"commune", {}, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id per case (ag0, ag1, ...) keeps each case's record independent of the others.
        const std::string id = "ag" + std::to_string(n++);
        SCOPED_TRACE(c.trigger + " as " + id);
        // The bump returns true when it wrote the file.
        EXPECT_TRUE(bump_tracked_agent_info_at(id, c.trigger, c.names, std::string("main"), "2026-05-20T00:00:00Z", "host1"));
        Json r = stored(h, id);
        EXPECT_EQ(r["agent_id"], id);
        EXPECT_EQ(r["last_started"], c.started ? "2026-05-20T00:00:00Z" : "");
        EXPECT_EQ(r["last_machine_name"], "host1");
        ASSERT_EQ(r["machine_history"].size(), 1u);
        // Machine history entries never carry a branch; project history entries carry the branch
        // passed in.
        EXPECT_FALSE(r["machine_history"][0].contains("branch"));
        if (c.project) {
            EXPECT_EQ(r["last_project_name"], "p");
            ASSERT_EQ(r["project_history"].size(), 1u);
            EXPECT_EQ(r["project_history"][0]["branch"], "main");
        } else {
            EXPECT_TRUE(r["last_project_name"].is_null());
            EXPECT_TRUE(r["project_history"].empty());
        }
        // The fresh record keeps last_project_name last and reads as the typed record.
        EXPECT_EQ(std::prev(r.end()).key(), "last_project_name");
        EXPECT_TRUE(common::core::records::parse_tracked_agent_info(r.dump()).has_value()) << r.dump();
    }
}

TEST(TrackedAgentRecord, SameSecondWritesNothingNextSecondWrites) {
    TempHome h;
    const std::vector<std::string> names = {"A", "B"};
    ASSERT_TRUE(bump_tracked_agent_info_at("ag", "signoff", names, std::string("main"), "2026-05-20T00:00:00Z", "h"));
    const std::string text = *read_file(info_path(h, "ag"));
    const auto mtime = fs::last_write_time(info_path(h, "ag"));
    // The same arguments with the same timestamp must return false and leave both the bytes and
    // the mtime untouched.
    EXPECT_FALSE(bump_tracked_agent_info_at("ag", "signoff", names, std::string("main"), "2026-05-20T00:00:00Z", "h"));
    EXPECT_EQ(read_file(info_path(h, "ag")), text);
    EXPECT_EQ(fs::last_write_time(info_path(h, "ag")), mtime);
    // A timestamp one second later counts as a change and is written.
    EXPECT_TRUE(bump_tracked_agent_info_at("ag", "signoff", names, std::string("main"), "2026-05-20T00:00:01Z", "h"));

    auto typed = common::core::records::parse_tracked_agent_info(*read_file(info_path(h, "ag")));
    ASSERT_TRUE(typed.has_value());
    // last_project_name is the first name in the list ("A"); both names enter the history in
    // order, and A keeps its first_seen while its last_seen moves to the newer stamp.
    EXPECT_EQ(typed->last_project_name, "A");
    ASSERT_EQ(typed->project_history.size(), 2u);
    EXPECT_EQ(typed->project_history[0].name, "A");
    EXPECT_EQ(typed->project_history[1].name, "B");
    EXPECT_EQ(typed->project_history[0].first_seen, "2026-05-20T00:00:00Z");
    EXPECT_EQ(typed->project_history[0].last_seen, "2026-05-20T00:00:01Z");
}

TEST(TrackedAgentRecord, LegacyStringsUnknownKeysAndOddFiles) {
    TempHome h;
    // Worktree first, so the stored file is ours before the first bump.
    ASSERT_TRUE(bump_tracked_agent_info_at("ag", "pulse", kNone, std::nullopt, "t0", "h"));
    // A legacy string entry for A sits beside an object entry for A, plus an unknown key "extra".
    write_file(info_path(h, "ag"),
               R"({"agent_id":"ag","last_started":"","extra":{"keep":1},"project_history":["A",{"name":"A","branch":"main","first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}]})");
    // The two A entries must merge into one, taking the new branch "dev" and last_seen t1 while
    // keeping the object's first_seen; "extra" survives and agent_id stays the first key.
    ASSERT_TRUE(bump_tracked_agent_info_at("ag", "commune", {"A"}, std::string("dev"), "t1", "h"));
    Json r = stored(h, "ag");
    EXPECT_EQ(r.begin().key(), "agent_id");
    EXPECT_EQ(r["extra"]["keep"], 1);
    ASSERT_EQ(r["project_history"].size(), 1u);
    EXPECT_EQ(r["project_history"][0]["branch"], "dev");
    EXPECT_EQ(r["project_history"][0]["last_seen"], "t1");
    EXPECT_EQ(r["project_history"][0]["first_seen"], "2026-01-01T00:00:00Z");

    // No branch given: a new project entry still gets one, so the typed reader reads it.
    ASSERT_TRUE(bump_tracked_agent_info_at("ag", "commune", {"Z"}, std::nullopt, "t2", "h"));
    auto typed = common::core::records::parse_tracked_agent_info(*read_file(info_path(h, "ag")));
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->project_history.back().branch, "");

    // JSON that is not an object is never rewritten; garbage starts afresh.
    write_file(info_path(h, "ag"), "[1,2]");
    // Valid JSON that is not an object makes the bump return false and leave the file as it was.
    EXPECT_FALSE(bump_tracked_agent_info_at("ag", "boot", kNone, std::nullopt, "t3", "h"));
    EXPECT_EQ(read_file(info_path(h, "ag")), "[1,2]");
    write_file(info_path(h, "ag"), "{garbage");
    // Text that does not parse is replaced by a fresh record, so the bump returns true.
    EXPECT_TRUE(bump_tracked_agent_info_at("ag", "boot", kNone, std::nullopt, "t3", "h"));
    EXPECT_EQ(stored(h, "ag")["last_started"], "t3");
}

TEST(TrackedAgentRecord, InvalidIdTouchesNothing) {
    TempHome h;
    // Ids containing ".." or "/" are refused before anything is created, not even the tracked
    // root.
    EXPECT_FALSE(bump_tracked_agent_info("../etc", "boot", kNone, std::nullopt));
    EXPECT_FALSE(bump_tracked_agent_info_at("a/b", "boot", kNone, std::nullopt, "t", "h"));
    EXPECT_FALSE(fs::exists(trackedtest::tracked_root(h)));
    EXPECT_FALSE(read_tracked_agent_info_or_fallback("../etc").has_value());
}

TEST(TrackedAgentRecord, RealClockAndHost) {
    TempHome h;
    // The form without _at takes the current time and hostname(); an empty branch string is
    // accepted.
    ASSERT_TRUE(bump_tracked_agent_info("ag", "boot", kNone, std::string("")));
    Json r = stored(h, "ag");
    EXPECT_FALSE(r["last_started"].get<std::string>().empty());
    EXPECT_EQ(r["last_machine_name"], common::tracked::git::hostname());
}

TEST(TrackedAgentSummary, TrackedRecordThenPerchFallback) {
    TempHome h;
    // With neither a tracked record nor a perch record, there is no summary.
    EXPECT_FALSE(read_tracked_agent_info_or_fallback("ag").has_value());

    write_file(h.home() / "kivery" / "ag" / "info.json",
               R"({"zor_id":"ag","started":"2026-05-20 10:00:00 PDT","project_history":["proj"]})");
    auto s = read_tracked_agent_info_or_fallback("ag");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->last_started, "2026-05-20 10:00:00 PDT");
    EXPECT_EQ(s->last_machine_name, common::tracked::git::hostname());
    EXPECT_EQ(s->last_project_name, "proj");
    write_file(h.home() / "kivery" / "ag" / "info.json",
               R"({"project_history":[{"name":"obj","branch":"b","first_seen":"x","last_seen":"y"}]})");
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag")->last_project_name, "obj");
    // Object history entries are read by their name, and a perch record without "started" gives an
    // empty last_started.
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag")->last_started, "");

    common::core::records::TrackedAgentInfo info;
    info.agent_id = "ag";
    info.last_started = "2026-05-20T08:00:00Z";
    info.last_machine_name = "m1";
    info.last_project_name = "lp";
    write_file(info_path(h, "ag"), common::core::records::to_json(info));
    // A tracked record the typed reader accepts takes precedence over the perch record.
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag"),
              (TrackedAgentSummary{"2026-05-20T08:00:00Z", "m1", std::string("lp")}));
    // A tracked record the typed reader refuses falls back to the perch.
    write_file(info_path(h, "ag"), R"({"agent_id":"ag","project_history":["legacy"]})");
    EXPECT_EQ(read_tracked_agent_info_or_fallback("ag")->last_project_name, "obj");
}
