/*
 * Checks that the two flags collapse into exactly one listing mode, with the offline flag
 * overriding the all flag, and that each mode reports which entries it shows and its printable
 * name.
 */
#include <gtest/gtest.h>

#include "common/core/list_filter.hpp"

using common::core::list_filter::ListMode;

TEST(ListMode, FlagsGiveOneModeOfflineWinning) {
    struct Case {
        bool all, offline;
        ListMode want;
    } cases[] = {
        {false, false, ListMode::Online},
        {true, false, ListMode::All},
        {false, true, ListMode::Offline},
        {true, true, ListMode::Offline},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ListMode::from_flags(c.all, c.offline), c.want) << c.all << c.offline;
    // from_flags can be used in a constant expression, so the offline-wins rule is also checked at
    // compile time.
    static_assert(ListMode::from_flags(true, true) == ListMode::Offline);
    EXPECT_NE(ListMode(ListMode::All), ListMode(ListMode::Online));
}

TEST(ListMode, WhatEachModeShowsAndItsName) {
    struct Case {
        ListMode mode;
        bool online, offline;
        const char* name;
    } cases[] = {
        {ListMode::Online, true, false, "Online"},
        {ListMode::All, true, true, "All"},
        {ListMode::Offline, false, true, "Offline"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.shows_online(), c.online) << c.name;
        EXPECT_EQ(c.mode.shows_offline(), c.offline) << c.name;
        EXPECT_EQ(c.mode.debug_name(), c.name);
    }
}
