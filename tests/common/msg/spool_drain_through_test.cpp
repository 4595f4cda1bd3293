// The spool drain of the message hooks: only what the caller handed out is marked.

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "support/hooks_support.hpp"

using hooktest::HookHome;
using hooktest::queue;

TEST(SpoolDrainThrough, MarksOnlyWhatTheCallerHandedOut) {
    HookHome home;
    auto root = common::core::kivery::kivery_dir();
    bool called = false;
    auto none = common::msg::spool::drain_through("a", root, [&](const auto&) {
        called = true;
        return std::size_t{1};
    });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(called);  // nothing pending: the caller is not asked

    queue("a", "s", "deferred-body", true);
    queue("a", "t", "normal-body");
    queue("a", "", "third");
    std::vector<std::string> seen;
    auto marked = common::msg::spool::drain_through("a", root, [&](const std::vector<common::msg::spool::SpoolRow>& rows) {
        for (auto& r : rows)
            seen.push_back(r.from_id + ":" + r.body);
        return std::size_t{2};
    });
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"s:deferred-body", "t:normal-body", ":third"}));
    EXPECT_EQ(home.pending("a"), std::vector<std::string>{"third"});

    // A delivery that failed marks nothing; one that claims too much marks what there is.
    EXPECT_EQ(*common::msg::spool::drain_through("a", root, [](const auto&) { return std::size_t{0}; }), 0u);
    EXPECT_EQ(home.pending("a"), std::vector<std::string>{"third"});
    EXPECT_EQ(*common::msg::spool::drain_through("a", root, [](const auto&) { return std::size_t{9}; }), 1u);
    EXPECT_TRUE(home.pending("a").empty());
}

// Several spools handed out together: each marks only its own share, and one
// that can't be read keeps the others from nothing.
TEST(SpoolDrainThrough, SeveralSpoolsMarkEachItsOwnShare) {
    using common::msg::spool::SpoolRow;
    HookHome home;
    auto root = common::core::kivery::kivery_dir();
    const std::vector<std::string> ids{"a", "../b", "c"};
    bool called = false;
    auto none = common::msg::spool::drain_through_each(ids, root, [&](const auto&) {
        called = true;
        return std::vector<std::size_t>{1, 1, 1};
    });
    EXPECT_FALSE(called);
    ASSERT_EQ(none.size(), 3u);
    EXPECT_TRUE(none[0] && none[2]);
    EXPECT_FALSE(none[1]);  // no valid id: its error in its place

    queue("a", "s", "a1");
    queue("a", "s", "a2");
    queue("c", "t", "c1", true);
    queue("c", "t", "c2");
    std::vector<std::vector<std::string>> seen;
    auto marked = common::msg::spool::drain_through_each(ids, root, [&](const std::vector<std::vector<SpoolRow>>& rows) {
        for (const auto& spool : rows) {
            seen.emplace_back();
            for (const auto& r : spool)
                seen.back().push_back(r.body);
        }
        return std::vector<std::size_t>{2, 0, 1};
    });
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a1", "a2"}, {}, {"c1", "c2"}}));
    ASSERT_EQ(marked.size(), 3u);
    EXPECT_EQ(marked[0].value_or(9), 2u);
    EXPECT_FALSE(marked[1]);
    EXPECT_EQ(marked[2].value_or(9), 1u);
    EXPECT_TRUE(home.pending("a").empty());
    EXPECT_EQ(home.pending("c"), std::vector<std::string>{"c2"});

    // A failed delivery (no counts at all) marks nothing and frees the claims.
    marked = common::msg::spool::drain_through_each({"c"}, root, [](const auto&) { return std::vector<std::size_t>{}; });
    EXPECT_EQ(marked.front().value_or(9), 0u);
    EXPECT_EQ(*common::msg::spool::drain_through("c", root, [](const auto& rows) { return rows.size(); }), 1u);
}
