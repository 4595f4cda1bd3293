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
