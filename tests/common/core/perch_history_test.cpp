// The project history of a perch record and its "has this repo" tests.
#include <gtest/gtest.h>

#include "common/core/perch_history.hpp"
#include "common/core/records.hpp"
#include "common/core/time.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace common::core::perch_history;
using testsupport::TempHome;
using testsupport::read_file;
using testsupport::write_file;
using Json = nlohmann::ordered_json;

namespace {

// Path of a perch's info.json under the test home; the functions under test read and rewrite this
// file.
fs::path perch(const TempHome& h, const std::string& id) { return h.home() / "kivery" / id / "info.json"; }

// A complete record without project_history, so tests can check that the other fields survive a
// rewrite.
const std::string kRecord =
    R"({"zor_id":"ag","started":"2026-05-20 10:00:00 PDT","mode":"live","pid":42,"session_id":"s","state":"live"})";

}  // namespace

TEST(PerchProjectHistory, AppendOnlyWhenChanged) {
    TempHome h;
    write_file(perch(h, "ag"), kRecord);
    // An empty project list, or a perch with no record file, changes nothing and returns false.
    EXPECT_FALSE(append_project_history("ag", {}, std::string("main"), "t"));
    EXPECT_EQ(read_file(perch(h, "ag")), kRecord);
    EXPECT_FALSE(append_project_history("nobody", {"foo"}, std::string("main"), "t"));

    EXPECT_TRUE(append_project_history("ag", {"foo"}, std::string("main"), "t1"));
    Json r = Json::parse(*read_file(perch(h, "ag")));
    // The history is added as the last key of the ordered object, and existing fields such as pid
    // keep their values.
    EXPECT_EQ(std::prev(r.end()).key(), "project_history");
    EXPECT_EQ(r["pid"], 42);
    ASSERT_EQ(r["project_history"].size(), 1u);
    EXPECT_EQ(r["project_history"][0].dump(), R"({"name":"foo","branch":"main","first_seen":"t1","last_seen":"t1"})");
    // No temporary file is left next to the record after a successful write.
    EXPECT_FALSE(fs::exists(perch(h, "ag").string() + ".tmp"));

    const std::string once = *read_file(perch(h, "ag"));
    // Repeating the same name, branch and time returns false and leaves the file byte for byte
    // unchanged.
    EXPECT_FALSE(append_project_history("ag", {"foo"}, std::string("main"), "t1"));
    EXPECT_EQ(read_file(perch(h, "ag")), once);

    // A changed branch updates the existing entry in place (branch becomes dev, first_seen stays
    // t1) rather than adding one. New names are appended in order, giving 3 entries.
    EXPECT_TRUE(append_project_history("ag", {"foo"}, std::string("dev"), "t2"));
    EXPECT_TRUE(append_project_history("ag", {"bar", "baz"}, std::string("dev"), "t2"));
    r = Json::parse(*read_file(perch(h, "ag")));
    ASSERT_EQ(r["project_history"].size(), 3u);
    EXPECT_EQ(r["project_history"][0]["branch"], "dev");
    EXPECT_EQ(r["project_history"][0]["first_seen"], "t1");
    EXPECT_EQ(r["project_history"][2]["name"], "baz");
}

TEST(PerchProjectHistory, NoBranchStillWritesOneAndTypedRecordReads) {
    TempHome h;
    write_file(perch(h, "ag"), kRecord);
    // With no branch, the entry still gets a branch key holding an empty string, which the typed
    // parser accepts.
    EXPECT_TRUE(append_project_history("ag", {"foo"}, std::nullopt, "t"));
    const std::string text = *read_file(perch(h, "ag"));
    EXPECT_NE(text.find(R"("branch":"")"), std::string::npos) << text;
    auto typed = common::core::records::parse_info_json(text);
    ASSERT_TRUE(typed.has_value()) << typed.error();
    EXPECT_EQ(typed->project_history.at(0).name, "foo");
}

TEST(PerchProjectHistory, LegacyAndBrokenRecords) {
    TempHome h;
    write_file(perch(h, "ag"), R"({"zor_id":"ag","project_history":["foo"]})");
    // A legacy entry that is a bare name string is upgraded to an object with name and branch,
    // leaving still 1 entry.
    EXPECT_TRUE(append_project_history("ag", {"foo"}, std::string("main"), "t"));
    Json r = Json::parse(*read_file(perch(h, "ag")));
    ASSERT_EQ(r["project_history"].size(), 1u);
    EXPECT_EQ(r["project_history"][0]["name"], "foo");
    EXPECT_EQ(r["project_history"][0]["branch"], "main");

    // Invalid JSON and a top-level array are both refused and left as they were. An id with path
    // components is refused too.
    for (const std::string bad : {"{not valid json", "[1]"}) {
        write_file(perch(h, "bad"), bad);
        EXPECT_FALSE(append_project_history("bad", {"foo"}, std::string("main"), "t"));
        EXPECT_EQ(read_file(perch(h, "bad")), bad);
    }
    EXPECT_FALSE(append_project_history("../etc", {"foo"}, std::string("main"), "t"));
}

TEST(PerchProjectHistory, HasRepoHistory) {
    TempHome h;
    // The history mixes a bare string, an object and a number; a match is found both by the bare
    // string and by the object's name.
    write_file(perch(h, "ag"),
               R"({"project_history":["repo_a",{"name":"repo_b","branch":"m","first_seen":"t","last_seen":"t"},5]})");
    EXPECT_TRUE(perch_has_repo_history("ag", "repo_a"));
    EXPECT_TRUE(perch_has_repo_history("ag", "repo_b"));
    EXPECT_FALSE(perch_has_repo_history("ag", "repo_c"));
    EXPECT_FALSE(perch_has_repo_history("nobody", "repo_a"));
    EXPECT_TRUE(perch_has_any_repo_history("ag", {"miss", "repo_b"}));
    EXPECT_FALSE(perch_has_any_repo_history("ag", {"miss", "also_miss"}));
    // An empty list of names never matches.
    EXPECT_FALSE(perch_has_any_repo_history("ag", {}));
}

// Without a time given, the clock's: one call's entries share it, and a
// repeat within that second leaves the record as it was.
TEST(PerchProjectHistory, ClockTimeByDefault) {
    TempHome h;
    write_file(perch(h, "ag"), kRecord);
    ASSERT_TRUE(append_project_history("ag", {"foo", "bar"}, std::string("main")));
    const std::string once = *read_file(perch(h, "ag"));
    Json list = Json::parse(once)["project_history"];
    ASSERT_EQ(list.size(), 2u);
    const std::string seen = list[0]["first_seen"];
    // Clock stamps are UTC, written with a trailing Z.
    EXPECT_TRUE(seen.ends_with("Z")) << seen;
    for (const auto& entry : list) {
        EXPECT_EQ(entry["first_seen"], seen);
        EXPECT_EQ(entry["last_seen"], seen);
    }
    // The repeat is asserted only while now_iso_utc still returns the stored stamp, so the check
    // does not depend on timing.
    if (common::core::time::now_iso_utc() == seen) {
        EXPECT_FALSE(append_project_history("ag", {"foo"}, std::string("main")));
        EXPECT_EQ(read_file(perch(h, "ag")), once);
    }
}

TEST(PerchProjectHistory, TypedRecordReadsEntryWithoutBranchAsEmpty) {
    auto typed = common::core::records::parse_info_json(
        R"({"zor_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live",)"
        R"("project_history":[{"name":"p","first_seen":"t","last_seen":"t"}]})");
    ASSERT_TRUE(typed.has_value()) << typed.error();
    // A missing branch reads as empty, while a duplicated branch key makes the typed parse fail.
    EXPECT_EQ(typed->project_history.at(0).branch, "");
    EXPECT_FALSE(common::core::records::parse_info_json(
        R"({"zor_id":"a","started":"s","mode":"m","pid":1,"session_id":"","state":"live",)"
        R"("project_history":[{"name":"p","branch":"x","branch":"y","first_seen":"t","last_seen":"t"}]})"));
}
