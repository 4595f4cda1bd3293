/*
 * Checks how the two flags map to a ListMode, which of online and offline entries each mode shows,
 * and the name debug_name gives each mode.
 */
#include <gtest/gtest.h>

#include "zor/list_filter.hpp"

TEST(ListFilter, FlagsToModesAndWhatEachShows) {
    using namespace zor::list_filter;
    EXPECT_EQ(from_flags(false, false), ListMode::Online);
    EXPECT_EQ(from_flags(true, false), ListMode::All);
    EXPECT_EQ(from_flags(false, true), ListMode::Offline);
    // With both flags set the second flag wins: the result is Offline, not All.
    EXPECT_EQ(from_flags(true, true), ListMode::Offline);
    EXPECT_TRUE(shows_online(ListMode::Online) && !shows_offline(ListMode::Online));
    EXPECT_TRUE(shows_online(ListMode::All) && shows_offline(ListMode::All));
    EXPECT_TRUE(!shows_online(ListMode::Offline) && shows_offline(ListMode::Offline));
    EXPECT_EQ(debug_name(ListMode::All), "All");
    EXPECT_EQ(debug_name(ListMode::Offline), "Offline");
    EXPECT_EQ(debug_name(ListMode::Online), "Online");
}
