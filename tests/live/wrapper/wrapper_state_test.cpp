/*
 * Tests for the handoff state record. They cover its fixed pretty JSON form and a strict parser
 * that accepts only exact field types and ranges. They also check an atomic write with owner-only
 * permissions, and a load that deletes the file whether or not it parses. Finally they cover
 * per-agent paths in the perch, where read_wrapper_state leaves the file in place and identifiers
 * that would escape the home tree are refused.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/core/kivery.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace live::wrapper::wrapper_state;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

// The pretty form has two-space indentation, a fixed key order and no trailing newline. Quote,
// backslash and newline are escaped, UTF-8 bytes pass through unchanged, and a negative epoch
// prints as is.
TEST(WrapperState, PrettyFormIsExact) {
    auto text = serialize_wrapper_state({"11111111-2222-3333-4444-555555555555", 1, 1000000000});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"session_uuid\": \"11111111-2222-3333-4444-555555555555\",\n  \"gen\": 1,\n"
              "  \"last_fresh_launch_epoch\": 1000000000\n}");
    EXPECT_EQ(*serialize_wrapper_state({"q\"\\\n\xc3\xa9", 0, -5}),
              "{\n  \"session_uuid\": \"q\\\"\\\\\\n\xc3\xa9\",\n  \"gen\": 0,\n  \"last_fresh_launch_epoch\": -5\n}");
}

// gen must be an integer from 0 to 4294967295, and the epoch must fit a signed 64-bit value. 1.0,
// 1.5 and 1e3 are all refused. Key order is free, and unknown keys and surrounding whitespace are
// accepted. A missing key, a repeated key, trailing text or an array is refused.
TEST(WrapperState, ParsingAcceptsOnlyWholeWellTypedObjects) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"session_uuid":"s","gen":4294967295,"last_fresh_launch_epoch":-9223372036854775808})", true},
        {R"(  {"last_fresh_launch_epoch":9223372036854775807,"other":[1],"gen":0,"session_uuid":""}  )", true},
        {R"({"session_uuid":"s","gen":4294967296,"last_fresh_launch_epoch":0})", false},
        {R"({"session_uuid":"s","gen":-1,"last_fresh_launch_epoch":0})", false},
        {R"({"session_uuid":"s","gen":1.0,"last_fresh_launch_epoch":0})", false},
        {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":1.5})", false},
        {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":1e3})", false},
        {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":9223372036854775808})", false},
        {R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":0})", false},
        {R"({"session_uuid":"s","gen":1})", false},
        {R"({"session_uuid":"s","session_uuid":"t","gen":1,"last_fresh_launch_epoch":0})", false},
        {R"({"session_uuid":"s","gen":1,"last_fresh_launch_epoch":0} x)", false},
        {R"(["s",1,0])", false},
        {"not json", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_wrapper_state(c.text).has_value(), c.ok) << c.text;
    auto st = parse_wrapper_state(R"({"session_uuid":"s","gen":7,"last_fresh_launch_epoch":-42})");
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (WrapperHandoffState{"s", 7, -42}));
}

// write_atomic leaves no .tmp sibling, sets mode 0600 and fails when the directory is missing.
// load_and_delete returns the record once and nothing after that.
TEST(WrapperState, WriteAtomicLeavesNoTemporaryAndLoadDeletes) {
    TempHome h;
    fs::path p = h.work() / "wrapper-state.json";
    ASSERT_TRUE(write_atomic(p, {"x", 0, 0}));
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(fs::exists(h.work() / "wrapper-state.json.tmp"));
    struct stat sb{};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    ASSERT_TRUE(write_atomic(p, {"abc-123", 42, 1714000000}));
    EXPECT_EQ(load_and_delete(p), (WrapperHandoffState{"abc-123", 42, 1714000000}));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(load_and_delete(p));

    EXPECT_FALSE(write_atomic(h.work() / "no-dir" / "wrapper-state.json", {"x", 0, 0}));

    write_file(p, "not json");
    EXPECT_FALSE(load_and_delete(p));
    EXPECT_FALSE(fs::exists(p));  // a broken state can't be picked up later
}

// Two reads return the same state and the file stays. Unparsable content reads as empty and is
// left unchanged. The identifier "../x" gets no path, and writing it fails with invalid_argument
// without creating anything.
TEST(WrapperState, PerAgentFileInThePerch) {
    TempHome h;
    WrapperHandoffState st{"e0616fa0-1234-5678-9abc-deadbeefcafe", 7, 1714000000};
    ASSERT_TRUE(write_wrapper_state("p-psyche", st));
    auto path = wrapper_state_path("p-psyche");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, common::core::kivery::perch_dir("p-psyche") / "wrapper-state.json");
    EXPECT_EQ(read_wrapper_state("p-psyche"), st);
    EXPECT_EQ(read_wrapper_state("p-psyche"), st);
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_FALSE(read_wrapper_state("never-had-one"));

    write_file(*path, "not valid json {{");
    EXPECT_FALSE(read_wrapper_state("p-psyche"));
    EXPECT_EQ(read_file(*path), "not valid json {{");

    // Identifiers that could leave the home tree never become paths.
    EXPECT_FALSE(wrapper_state_path("../x"));
    EXPECT_FALSE(read_wrapper_state("../x"));
    EXPECT_EQ(write_wrapper_state("../x", st).error(), std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(h.home() / "x"));
}
