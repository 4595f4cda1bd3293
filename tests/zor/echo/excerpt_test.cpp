#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "support/guards.hpp"
#include "zor/echo/excerpt.hpp"

namespace fs = std::filesystem;
using namespace zor::echo::excerpt;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr std::int64_t CURSOR = 1713600000;  // 2024-04-20T08:00:00Z

fs::path fixture(const std::string& name) { return fs::path(ZOR_TEST_SOURCE_DIR) / "fixtures" / "transcripts" / name; }

// The kept lines of echo_window.jsonl, in file order.
const std::vector<std::string> WINDOW_KEPT = {
    R"({"type":"user","timestamp":"2024-04-20T08:00:01.250Z","message":{"role":"user","content":"please fix the parser"}})",
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:02Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"look at parse.cpp"}]}})",
    R"({"type":"assistant","timestamp":"2024-04-20T10:00:05+02:00","message":{"role":"assistant","content":[{"type":"text","text":"first fix done"}]}})",
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:06Z","message":{"role":"assistant","content":[{"type":"text","text":"last: tests pass"}]}})",
};

std::uint64_t size_with_breaks(std::size_t from) {
    std::uint64_t n = 0;
    for (std::size_t i = from; i < WINDOW_KEPT.size(); ++i)
        n += WINDOW_KEPT[i].size() + 1;
    return n;
}

}  // namespace

TEST(KeepLine, KeepsTypedTurnsAndProseNewerThanTheCursor) {
    struct Case {
        const char* line;
        bool keep;
    };
    const Case cases[] = {
        {R"({"type":"system","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":"x"}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":"hello world"}})", true},
        {R"({"type":"assistant","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":[{"type":"text","text":"hi"}]}})", true},
        {R"({"type":"assistant","timestamp":"2024-04-20T08:00:10Z","message":{"content":[{"type":"tool_use"},{"type":"thinking"}]}})", true},
        {"not json", false},
        {"", false},
        {R"([{"type":"user"}])", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":[{"type":"text"},{"type":"tool_result"}]}})", false},
        {R"({"type":"user","message":{"content":"no stamp"}})", false},
        {R"({"type":"user","timestamp":1713600010,"message":{"content":"stamp is a number"}})", false},
        {R"({"type":"user","timestamp":"yesterday","message":{"content":"bad stamp"}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10","message":{"content":"no offset"}})", false},
        {R"({"type":"assistant","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":[{"type":"tool_use"}]}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:00+00:00","message":{"content":"the cursor second"}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:01+00:00","message":{"content":"one second later"}})", true},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:00.5+00:00","message":{"content":"half a second"}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T10:00:01+02:00","message":{"content":"offset east"}})", true},
        {R"({"type":"user","timestamp":"2024-04-20T09:59:59+02:00","message":{"content":"offset east, older"}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":[]}})", true},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":{"text":"obj"}}})", true},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":null}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":7}})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":"flat"})", false},
        {R"({"type":"user","timestamp":"2024-04-20T08:00:10Z"})", false},
        {R"({"type":"assistant","timestamp":"2024-04-20T08:00:10Z","message":{"content":"plain text"}})", false},
        {R"({"timestamp":"2024-04-20T08:00:10Z","message":{"content":"no type"}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keep_line(c.line, CURSOR), c.keep) << c.line;
    // A stamp that does not parse never slips past a cursor below zero.
    EXPECT_FALSE(keep_line(R"({"type":"user","timestamp":"bad","message":{"content":"x"}})", -100));
}

TEST(ExtractExcerpt, KeepsTheNewestLinesThatFitTheBudget) {
    TempDir dir;
    const fs::path dst = dir.path() / "echo-input-1.jsonl";
    struct Case {
        std::uint64_t cap;
        std::size_t first_kept;  // index into WINDOW_KEPT
    };
    const Case cases[] = {
        {65536, 0},
        {size_with_breaks(0), 0},      // exactly the budget
        {size_with_breaks(0) - 1, 1},  // one byte short: the oldest goes
        {size_with_breaks(3), 3},      // only the newest fits
        {size_with_breaks(3) - 1, 4},  // not even the newest: an empty file
        {0, 4},
    };
    for (const auto& c : cases) {
        write_file(dst, "stale content of an earlier run\n");
        auto stats = extract_excerpt(fixture("echo_window.jsonl"), dst, CURSOR, c.cap);
        ASSERT_TRUE(stats) << stats.error().message();
        std::string expected;
        for (std::size_t i = c.first_kept; i < WINDOW_KEPT.size(); ++i)
            expected += WINDOW_KEPT[i] + "\n";
        EXPECT_EQ(read_file(dst), expected) << "cap " << c.cap;
        EXPECT_EQ(*stats, (ExcerptStats{expected.size(), WINDOW_KEPT.size() - c.first_kept, 0})) << "cap " << c.cap;
        EXPECT_LE(stats->kept_bytes, c.cap);
    }
}

TEST(ExtractExcerpt, LineEndsAndUnreadableLines) {
    TempDir dir;
    const std::string user = R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":"hello"}})";
    const std::string bad_utf8 =
        "{\"type\":\"user\",\"timestamp\":\"2024-04-20T08:00:11Z\",\"message\":{\"content\":\"\xff\xfe\"}}";
    // CRLF line ends, an invalid UTF-8 line in the middle, no line feed at the end.
    write_file(dir.path() / "t.jsonl", user + "\r\n" + bad_utf8 + "\r\n" + user);
    auto stats = extract_excerpt(dir.path() / "t.jsonl", dir.path() / "out.jsonl", CURSOR, 65536);
    ASSERT_TRUE(stats);
    EXPECT_EQ(read_file(dir.path() / "out.jsonl"), user + "\n" + user + "\n");
    EXPECT_EQ(*stats, (ExcerptStats{2 * (user.size() + 1), 2, 1}));
}

TEST(ExtractExcerpt, ErrorsClassifyAndDecideTheCursor) {
    TempDir dir;
    const fs::path dst = dir.path() / "out.jsonl";

    auto missing = extract_excerpt(dir.path() / "no-such.jsonl", dst, CURSOR, 65536);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(fs::exists(dst)) << "the destination is not touched when the source cannot be opened";
    auto source = classify_excerpt(missing);
    EXPECT_TRUE(std::holds_alternative<ExcerptSource::Missing>(source.value));
    EXPECT_FALSE(should_bump_cursor(source));
    EXPECT_TRUE(std::holds_alternative<ExcerptSource::Missing>(
        classify_excerpt(extract_excerpt(dir.path() / "no-dir" / "t.jsonl", dst, CURSOR, 1)).value));

    // An unwritable destination (here a directory) is an I/O error.
    fs::create_directories(dir.path() / "a-dir");
    auto unwritable = extract_excerpt(fixture("echo_window.jsonl"), dir.path() / "a-dir", CURSOR, 65536);
    ASSERT_FALSE(unwritable);
    source = classify_excerpt(unwritable);
    ASSERT_TRUE(std::holds_alternative<ExcerptSource::IoErr>(source.value));
    EXPECT_FALSE(std::get<ExcerptSource::IoErr>(source.value).message.empty());
    EXPECT_TRUE(should_bump_cursor(source));

    // A directory or a FIFO as the source is no transcript: refused at once
    // (the FIFO never waited on), the destination untouched.
    const fs::path fifo = dir.path() / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& odd : {dir.path(), fifo}) {
        auto odd_source = extract_excerpt(odd, dst, CURSOR, 65536);
        ASSERT_FALSE(odd_source) << odd;
        EXPECT_EQ(odd_source.error(), std::make_error_code(std::errc::invalid_argument)) << odd;
        EXPECT_TRUE(std::holds_alternative<ExcerptSource::IoErr>(classify_excerpt(odd_source).value)) << odd;
        EXPECT_FALSE(fs::exists(dst)) << odd;
    }
}

TEST(ExcerptSource, TagsAndCursorPolicy) {
    const ExcerptSource ok{ExcerptSource::Ok{{10, 2, 0}}};
    const ExcerptSource missing{ExcerptSource::Missing{}};
    const ExcerptSource io{ExcerptSource::IoErr{"permission denied"}};
    EXPECT_EQ(ok.tag(), (ExcerptSource::Tag{10, 2, 0, "ok"}));
    EXPECT_EQ(missing.tag(), (ExcerptSource::Tag{0, 0, 0, "missing"}));
    EXPECT_EQ(io.tag(), (ExcerptSource::Tag{0, 0, 0, "io_err"}));
    EXPECT_TRUE(should_bump_cursor(ExcerptSource{ExcerptSource::Ok{{100, 5, 0}}}));
    EXPECT_TRUE(should_bump_cursor(io));
    EXPECT_FALSE(should_bump_cursor(missing));
}

TEST(CommuneCursor, ReadsDecimalSecondsAndTreatsAnythingElseAsZero) {
    testsupport::TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    const fs::path cursor = common::core::kivery::last_commune_epoch_path("self");
    EXPECT_EQ(read_last_commune_epoch("self"), 0) << "no file";
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1713600000", 1713600000}, {" 1713600000\n", 1713600000}, {"-5", -5},
        {"", 0},  {"12abc", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& [text, want] : cases) {
        write_file(cursor, text);
        EXPECT_EQ(read_last_commune_epoch("self"), want) << text;
    }
}
