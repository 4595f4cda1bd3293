#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "support/guards.hpp"
#include "zor/echo/cursor.hpp"

namespace fs = std::filesystem;
using namespace zor::echo::cursor;
using zor::echo::excerpt::Window;
using testsupport::read_file;
using testsupport::write_file;

namespace {

constexpr std::int64_t CURSOR = 1713600000;

}  // namespace

// A session's next excerpt begins at its place; others go by the stamps the
// cursor has passed; a place past the transcript's end is no place there.
TEST(CommuneCursor, TheWindowOfASessionBeginsAtItsPlace) {
    Cursor c{CURSOR + 9, CURSOR, CURSOR + 2, {{"a", 500, CURSOR + 9}, {"b", 40, CURSOR + 4}}};
    EXPECT_EQ(window_for(c, "a", 800), (Window{CURSOR, 500}));
    EXPECT_EQ(window_for(c, "a", 500), (Window{CURSOR, 500}));
    EXPECT_EQ(window_for(c, "b", 800), (Window{CURSOR, 40}));
    EXPECT_EQ(window_for(c, "new", 800), (Window{CURSOR + 2, 0})) << "the stamps given up";
    EXPECT_EQ(window_for(c, "a", 499), (Window{CURSOR + 9, 0})) << "rewritten: by the stamp of its place";
    EXPECT_EQ(window_for(Cursor{CURSOR, CURSOR, 0, {}}, "a", 800), (Window{CURSOR, 0})) << "seconds alone";
}

TEST(CommuneCursor, AdvancingMovesThePlaceAndNeverTheSecondsBack) {
    const Cursor start{CURSOR + 9, CURSOR, 0, {{"a", 500, CURSOR + 9}}};
    // The session told last stands at the end; the seconds only grow.
    auto c = advanced(start, "b", 70, CURSOR + 3);
    EXPECT_EQ(c, (Cursor{CURSOR + 9, CURSOR, 0, {{"a", 500, CURSOR + 9}, {"b", 70, CURSOR + 3}}}));
    c = advanced(c, "a", 900, CURSOR + 12);
    EXPECT_EQ(c, (Cursor{CURSOR + 12, CURSOR, 0, {{"b", 70, CURSOR + 3}, {"a", 900, CURSOR + 12}}}));
    // Read past without telling: the place moves, the stamp stays.
    c = advanced(c, "b", 95, std::nullopt);
    EXPECT_EQ(c.places.back(), (Place{"b", 95, CURSOR + 3}));
    EXPECT_EQ(c.epoch, CURSOR + 12);
    // Past MAX_PLACES sessions the oldest is given up, its stamp kept as passed.
    for (std::size_t i = 0; i < MAX_PLACES; ++i)
        c = advanced(c, "s" + std::to_string(i), 1, CURSOR + 20 + std::int64_t(i));
    EXPECT_EQ(c.places.size(), MAX_PLACES);
    EXPECT_EQ(c.places.front().session, "s0");
    EXPECT_EQ(c.passed, CURSOR + 12) << "a, then b, given up";
}

TEST(CommuneCursor, ThePlaceHoldsUntilSecondsAreWrittenAfterIt) {
    testsupport::TempHome home;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    const fs::path place = common::core::kivery::last_commune_place_path("self");

    // A cursor of seconds only (an older build's) reads as it always did.
    common::core::kivery::write_last_commune_epoch("self", CURSOR);
    EXPECT_EQ(read_cursor("self").cursor, (Cursor{CURSOR, CURSOR, 0, {}}));

    // Advanced: the place, then the seconds.
    auto moved = advance_cursor("self", "a", 300, CURSOR + 6);
    ASSERT_TRUE(moved) << moved.error();
    const Cursor told{CURSOR + 6, CURSOR, 0, {{"a", 300, CURSOR + 6}}};
    EXPECT_EQ(*moved, told);
    EXPECT_EQ(read_file(common::core::kivery::last_commune_epoch_path("self")), std::to_string(CURSOR + 6));
    EXPECT_EQ(read_file(place), place_text(told));
    EXPECT_EQ(read_cursor("self").cursor, told);

    // Killed between the two writes: the place is ahead of the seconds, and holds.
    const Cursor ahead{CURSOR + 8, CURSOR, 0, {{"a", 400, CURSOR + 8}}};
    write_file(place, place_text(ahead));
    EXPECT_EQ(read_cursor("self").cursor, ahead);
    moved = advance_cursor("self", "a", 450, std::nullopt);
    ASSERT_TRUE(moved);
    EXPECT_EQ(read_file(common::core::kivery::last_commune_epoch_path("self")), std::to_string(CURSOR + 8));

    // Self communes: every line up to then counts as communed, the place goes.
    common::core::kivery::write_last_commune_epoch("self", CURSOR + 100);
    EXPECT_FALSE(fs::exists(place));
    EXPECT_EQ(read_cursor("self").cursor, (Cursor{CURSOR + 100, CURSOR + 100, 0, {}}));
    // Seconds written after a place by a writer that keeps none supersede it.
    write_file(place, place_text(told));
    EXPECT_EQ(read_cursor("self").cursor, (Cursor{CURSOR + 100, CURSOR + 100, 0, {}}));

    // A place that does not read is said, and the seconds go on alone.
    for (const char* text : {"not json", R"({"epoch":1})", R"({"epoch":1,"floor":1,"passed":0,"told":[{}]})"}) {
        write_file(place, text);
        const auto read = read_cursor("self");
        EXPECT_EQ(read.cursor, (Cursor{CURSOR + 100, CURSOR + 100, 0, {}})) << text;
        ASSERT_TRUE(read.place_error) << text;
        EXPECT_NE(read.place_error->find(".last-commune-place holds no place"), std::string::npos) << text;
    }
}
