// The Psyche status record under <home>/status/.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "live/status.hpp"
#include "support/tracked_support.hpp"

namespace fs = std::filesystem;
using namespace live::status;
using testsupport::TempHome;
using testsupport::read_file;
using testsupport::write_file;

TEST(PsycheStatusRecord, RoundTripAndForm) {
    TempHome h;
    // With no file the status is absent, and the generation counts as 1.
    EXPECT_FALSE(read_psyche_status("self1").has_value());
    EXPECT_EQ(current_generation("self1"), 1u);

    const PsycheStatus st{7, "psyche-session", "2026-05-20T08:00:00-07:00"};
    ASSERT_TRUE(write_psyche_status("self1", st).has_value());
    const fs::path file = h.home() / "status" / "self1.json";
    EXPECT_EQ(psyche_status_path("self1"), file);
    // The exact on-disk form: two-space indent, keys in field order, no trailing newline.
    EXPECT_EQ(read_file(file),
              "{\n  \"generation\": 7,\n  \"session_name\": \"psyche-session\",\n"
              "  \"last_started\": \"2026-05-20T08:00:00-07:00\"\n}");
    EXPECT_EQ(read_psyche_status("self1"), st);
    EXPECT_EQ(current_generation("self1"), 7u);
    // The status is kept only under status/, and nothing is made under kivery/<id>.
    EXPECT_FALSE(fs::exists(h.home() / "kivery" / "self1"));

    // A second write replaces the whole record.
    ASSERT_TRUE(write_psyche_status("self1", {8, "s", "x"}).has_value());
    EXPECT_EQ(read_psyche_status("self1"), (PsycheStatus{8, "s", "x"}));
}

TEST(PsycheStatusRecord, StrictReading) {
    TempHome h;
    const fs::path file = h.home() / "status" / "self1.json";
    struct Case {
        std::string text;
        bool reads;
    };
    // Every field is required with its exact JSON type. generation must be a non-negative integer
    // that fits in 32 bits, so 4294967296 fails and 4294967295 reads. Duplicate keys and text that
    // is not JSON fail, while an unknown extra key is accepted.
    const std::vector<Case> cases = {
        {"{}", false},
        {R"({"generation":1,"session_name":"s"})", false},
        {R"({"generation":"1","session_name":"s","last_started":"t"})", false},
        {R"({"generation":-1,"session_name":"s","last_started":"t"})", false},
        {R"({"generation":1.5,"session_name":"s","last_started":"t"})", false},
        {R"({"generation":4294967296,"session_name":"s","last_started":"t"})", false},
        {R"({"generation":1,"generation":2,"session_name":"s","last_started":"t"})", false},
        {"not json", false},
        {R"({"generation":4294967295,"session_name":"s","last_started":"t","extra":true})", true},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(read_psyche_status("self1").has_value(), c.reads) << c.text;
    }
}

TEST(PsycheStatusRecord, WriteFailureIsReported) {
    TempHome h;
    ASSERT_TRUE(psyche_status_path("self1").has_value());
    // A directory takes the file's place, so the write reports failure.
    fs::create_directories(h.home() / "status" / "self1.json");  // a directory where the file belongs
    EXPECT_FALSE(write_psyche_status("self1", {1, "s", "t"}).has_value());
    // An id with a path part fails both the write and the path lookup.
    EXPECT_FALSE(write_psyche_status("../x", {1, "s", "t"}).has_value());
    EXPECT_FALSE(psyche_status_path("../x").has_value());
}

// A write cut short (a full disk) keeps the last record whole: an emptied
// one reads as no record, and the next start would number its Psyche 1 again.
TEST(PsycheStatusRecord, AFailedWriteKeepsTheLastRecord) {
    TempHome h;
    const PsycheStatus kept{4, "s", "t"};
    ASSERT_TRUE(write_psyche_status("self1", kept).has_value());
    {
        // FileSizeLimit caps file size for its scope, so the longer record cannot be written in
        // full.
        testsupport::FileSizeLimit limit;
        EXPECT_FALSE(write_psyche_status("self1", {5, "a longer session name", "t"}).has_value());
    }
    // The old record survives the failed write, so a write must not truncate the file before the
    // new content is fully written.
    EXPECT_EQ(read_psyche_status("self1"), kept);
}
