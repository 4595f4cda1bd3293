// Drift suppression markers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "live/context.hpp"
#include "support/lc_support.hpp"

namespace lc = live::context;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Suppressing the pair twice must succeed both times and leave one empty marker named
// id__project.marker in the home's suppressions folder, readable and writable only by its owner
// (mode 0600). The marker belongs to that exact pair, so changing either the id or the project is
// not suppressed.
TEST(Suppress, MarkerPerPair) {
    TempHome th;
    fs::path dir = th.home() / "suppressions";
    EXPECT_FALSE(lc::is_suppressed("a", "p"));
    ASSERT_TRUE(lc::suppress_drift_result("a", "p"));
    ASSERT_TRUE(lc::suppress_drift_result("a", "p"));  // idempotent
    fs::path marker = dir / "a__p.marker";
    EXPECT_TRUE(fs::is_regular_file(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(lc::is_suppressed("a", "p"));
    EXPECT_FALSE(lc::is_suppressed("a", "q"));
    EXPECT_FALSE(lc::is_suppressed("b", "p"));
    EXPECT_TRUE(lc::suppression_marker_path("a", "p")->string().ends_with("a__p.marker"));
}

// A marker written by hand counts just like one that suppress_drift_result made, so is_suppressed
// goes only by the file being there; hyphens and underscores pass name checking.
TEST(Suppress, HandMadeMarkerCounts) {
    TempHome th;
    testsupport::write_file(th.home() / "suppressions" / "x-1__proj_2.marker", "");
    EXPECT_TRUE(lc::is_suppressed("x-1", "proj_2"));
}

// Each refusal is INVALID_ID: followed by the offending value, and the id is reported when both
// halves are bad. No refusal may create the suppressions folder.
TEST(Suppress, RefusesBadNamesAndCreatesNothing) {
    TempHome th;
    struct Case {
        const char* id;
        const char* project;
        const char* error;
    } cases[] = {
        {"", "p", "INVALID_ID:"},          {"a", "", "INVALID_ID:"},
        {"a", "foo/bar", "INVALID_ID:foo/bar"}, {"a", "a b", "INVALID_ID:a b"},
        {"../etc", "p", "INVALID_ID:../etc"},   {"../etc", "x/y", "INVALID_ID:../etc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lc::suppress_drift_result(c.id, c.project).error(), c.error) << c.id << " " << c.project;
    EXPECT_EQ(lc::suppress_drift_result(std::string(65, 'a'), "p").error(), "INVALID_ID:" + std::string(65, 'a'));
    // A dotted project is refused, so is_suppressed answers false instead of failing, and
    // suppression_marker_path gives an empty optional.
    EXPECT_FALSE(lc::is_suppressed("a", "my.app"));
    EXPECT_FALSE(lc::suppression_marker_path("a", "../x"));
    EXPECT_FALSE(fs::exists(th.home() / "suppressions"));
}
