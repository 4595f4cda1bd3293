// History list upserts and the one-time conversion of legacy name strings.
#include <gtest/gtest.h>

#include "common/core/history.hpp"

using common::core::history::append_history_entry;
using common::core::history::append_project_history_entry;
using common::core::history::normalize_legacy_strings_to_objects;
using Json = nlohmann::ordered_json;

// Each append returns true here, whether it creates the entry or refreshes it. The dump shows the
// key order name, first_seen, last_seen, because ordered_json keeps keys in the order they were
// inserted.
TEST(HistoryEntries, AppendCreatesThenRefreshes) {
    Json list = Json::array();
    EXPECT_TRUE(append_history_entry(list, "m1", std::nullopt, "2026-05-20T00:00:00Z"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dump(), R"({"name":"m1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"})");

    // A second append for the same name keeps first_seen and moves only last_seen. With no branch
    // given, no branch key is added.
    EXPECT_TRUE(append_history_entry(list, "m1", std::nullopt, "2026-05-20T02:00:00Z"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["first_seen"], "2026-05-20T00:00:00Z");
    EXPECT_EQ(list[0]["last_seen"], "2026-05-20T02:00:00Z");
    EXPECT_FALSE(list[0].contains("branch"));

    Json projects = Json::array();
    // A given branch is inserted between name and first_seen, as the expected dump shows.
    append_history_entry(projects, "p", std::string("main"), "2026-05-20T00:00:00Z");
    EXPECT_EQ(projects[0].dump(),
              R"({"name":"p","branch":"main","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"})");
    // A new branch replaces the old one, and the list still holds a single entry for "p".
    append_history_entry(projects, "p", std::string("dev"), "2026-05-20T01:00:00Z");
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]["branch"], "dev");
    EXPECT_EQ(projects[0]["first_seen"], "2026-05-20T00:00:00Z");
    EXPECT_EQ(projects[0]["last_seen"], "2026-05-20T01:00:00Z");
    // An empty branch is a given branch and overwrites; no branch keeps it.
    append_history_entry(projects, "p", std::string(""), "t2");
    EXPECT_EQ(projects[0]["branch"], "");
    append_history_entry(projects, "p", std::string("x"), "t3");
    // Passing no branch after "x" leaves "x" in place, so only a given value ever overwrites the
    // branch.
    append_history_entry(projects, "p", std::nullopt, "t4");
    EXPECT_EQ(projects[0]["branch"], "x");
}

// Numbers, nulls, arrays and bare strings are skipped and kept where they are. Only the first
// object named "a", at index 4, is refreshed; its twin at index 5 keeps t0.
TEST(HistoryEntries, OnlyFirstMatchingObjectIsTouchedAndOddElementsSurvive) {
    Json list = Json::parse(R"([3,null,[1],"a",{"name":"a","first_seen":"t0","last_seen":"t0"},
                                {"name":"a","first_seen":"t0","last_seen":"t0"}])");
    append_history_entry(list, "a", std::nullopt, "t1");
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], 3);
    EXPECT_TRUE(list[1].is_null());
    EXPECT_EQ(list[2], Json::parse("[1]"));
    EXPECT_EQ(list[3], "a");  // a bare string is not an entry
    EXPECT_EQ(list[4]["last_seen"], "t1");
    EXPECT_EQ(list[5]["last_seen"], "t0");
    // Normalizing drops the bare "a" because an object already carries that name, so the size goes
    // from 6 to 5 and the leading 3 keeps its place.
    normalize_legacy_strings_to_objects(list, "t2");
    EXPECT_EQ(list.size(), 5u);  // the string repeats an object's name
    EXPECT_EQ(list[0], 3);
}

TEST(HistoryEntries, ProjectFlavourAlwaysCarriesBranch) {
    Json list = Json::parse(R"([{"name":"old","first_seen":"t0","last_seen":"t0"}])");
    // A new entry gets branch "" when none is given. An existing entry without a branch also gains
    // "", but a set branch survives a later append with no branch.
    append_project_history_entry(list, "new", std::nullopt, "t1");
    EXPECT_EQ(list[1].dump(), R"({"name":"new","branch":"","first_seen":"t1","last_seen":"t1"})");
    append_project_history_entry(list, "old", std::nullopt, "t1");
    EXPECT_EQ(list[0]["branch"], "");
    append_project_history_entry(list, "old", std::string("main"), "t2");
    append_project_history_entry(list, "old", std::nullopt, "t3");
    EXPECT_EQ(list[0]["branch"], "main");
}

TEST(HistoryEntries, NormalizeLegacyStrings) {
    Json list = Json::parse(R"(["A",{"name":"B","branch":"main","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])");
    const Json b = list[1];
    // "A" becomes an object with an empty branch and the fallback timestamp in both seen fields;
    // the existing object is left untouched.
    normalize_legacy_strings_to_objects(list, "fallback-ts");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].dump(), R"({"name":"A","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"})");
    EXPECT_EQ(list[1], b);
    const Json once = list;
    // Once no bare strings remain, a second run with another fallback changes nothing.
    normalize_legacy_strings_to_objects(list, "different-fallback-ts");
    EXPECT_EQ(list, once);

    Json dup = Json::parse(R"(["A",{"name":"A","first_seen":"t","last_seen":"t"}])");
    normalize_legacy_strings_to_objects(dup, "n");
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_TRUE(dup[0].is_object());

    // The repeated "A" collapses into one object while the number keeps its place, giving 3
    // elements in their original order.
    Json twice = Json::parse(R"(["x",1,"A","A"])");
    normalize_legacy_strings_to_objects(twice, "n");
    ASSERT_EQ(twice.size(), 3u);
    EXPECT_EQ(twice[0]["name"], "x");
    EXPECT_EQ(twice[1], 1);
    EXPECT_EQ(twice[2]["name"], "A");
}
