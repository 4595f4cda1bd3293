/*
 * Tests for turning a coding-agent transcript (JSON lines) into a bounded excerpt of the lines
 * newer than a cursor. keep_line decides which lines count, extract_excerpt copies the oldest kept
 * lines into a destination file within a byte budget, and cut_line shortens a single line that
 * cannot fit. The returned ExcerptStats reports bytes, counts and where the next excerpt should
 * begin. classify_excerpt and should_bump_cursor then turn the result into a decision on whether
 * the commune cursor may move.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <utf8cpp/utf8.h>

#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "support/guards.hpp"
#include "zor/echo/excerpt.hpp"
#include "zor/echo/transcript_lines.hpp"

namespace fs = std::filesystem;
using namespace zor::echo::excerpt;
using json = common::core::json::Json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr std::int64_t CURSOR = 1713600000;  // 2024-04-20T08:00:00Z

// ZOR_TEST_SOURCE_DIR is a build-time macro, so fixtures are found from the source tree whatever
// the working directory.
fs::path fixture(const std::string& name) { return fs::path(ZOR_TEST_SOURCE_DIR) / "fixtures" / "transcripts" / name; }

// The kept lines of echo_window.jsonl, in file order.
const std::vector<std::string> WINDOW_KEPT = {
    R"({"type":"user","timestamp":"2024-04-20T08:00:01.250Z","message":{"role":"user","content":"please fix the parser"}})",
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:02Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"look at parse.cpp"}]}})",
    R"({"type":"assistant","timestamp":"2024-04-20T10:00:05+02:00","message":{"role":"assistant","content":[{"type":"text","text":"first fix done"}]}})",
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:06Z","message":{"role":"assistant","content":[{"type":"text","text":"last: tests pass"}]}})",
};

// Bytes that WINDOW_KEPT[from..] take once each is written with its line feed; for example,
// size_with_breaks(0) - size_with_breaks(2) is exactly the first two lines with their breaks.
std::uint64_t size_with_breaks(std::size_t from) {
    std::uint64_t n = 0;
    for (std::size_t i = from; i < WINDOW_KEPT.size(); ++i)
        n += WINDOW_KEPT[i].size() + 1;
    return n;
}

}  // namespace

// Each case pairs a raw line with whether keep_line accepts it against CURSOR: a user or assistant
// type, an ISO stamp string with an offset strictly newer than the cursor second, and some content
// other than null or a number, where an assistant's content must be an array holding an item other
// than tool_use alone.
TEST(KeepLine, KeepsTypedTurnsAndProseNewerThanTheCursor) {
    struct Case {
        const char* line;
        bool keep;
    };
    // The "half a second" case shows that the fraction does not lift a stamp past the cursor:
    // 08:00:00.5 counts as the cursor second itself and is dropped, while 08:00:01 is kept.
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

// Oldest first: what does not fit waits, and the excerpt says where the
// next one begins.
TEST(ExtractExcerpt, KeepsTheOldestLinesThatFitTheBudget) {
    // Each budget in the cases is checked on output bytes, on stats and on the offset where the
    // next run must start.
    TempDir dir;
    const fs::path dst = dir.path() / "echo-input-1.jsonl";
    const std::string source = read_file(fixture("echo_window.jsonl")).value();
    // UTC seconds of each WINDOW_KEPT line; the third line's 10:00:05+02:00 folds to CURSOR + 5,
    // and the first line's .250 fraction drops to CURSOR + 1.
    const std::int64_t stamps[] = {CURSOR + 1, CURSOR + 2, CURSOR + 5, CURSOR + 6};
    const std::uint64_t all = size_with_breaks(0);
    const std::uint64_t last = WINDOW_KEPT[3].size() + 1;
    struct Case {
        std::uint64_t cap;
        std::size_t kept;  // the first `kept` of WINDOW_KEPT, whole
    };
    const Case cases[] = {
        {65536, 4}, {all, 4},  // exactly the budget
        {all - 1, 3},          // one byte short: the newest waits
        {all - last, 3}, {size_with_breaks(0) - size_with_breaks(2), 2}, {0, 0},
    };
    for (const auto& c : cases) {
        // Stale content before each run proves the destination is replaced rather than appended
        // to.
        write_file(dst, "stale content of an earlier run\n");
        auto stats = extract_excerpt(fixture("echo_window.jsonl"), dst, CURSOR, c.cap);
        ASSERT_TRUE(stats) << stats.error().message();
        std::string expected;
        for (std::size_t i = 0; i < c.kept; ++i)
            expected += WINDOW_KEPT[i] + "\n";
        EXPECT_EQ(read_file(dst), expected) << "cap " << c.cap;
        // The next excerpt begins at the first line left, else past the last line.
        const std::uint64_t next = c.kept < WINDOW_KEPT.size() ? source.find(WINDOW_KEPT[c.kept]) : source.size();
        // last_stamp is the stamp of the newest line written, and nullopt when the budget kept
        // none.
        const auto stamp = c.kept ? std::optional(stamps[c.kept - 1]) : std::nullopt;
        // ExcerptStats fields in order: kept bytes, kept lines, unreadable lines, cut lines, left
        // lines, next offset, last stamp.
        EXPECT_EQ(*stats, (ExcerptStats{expected.size(), c.kept, 0, 0, WINDOW_KEPT.size() - c.kept, next, stamp}))
            << "cap " << c.cap;
        EXPECT_LE(stats->kept_bytes, c.cap);
    }
}

// The window of a told transcript begins at its place: lines there are
// taken whatever their stamps, if newer than the floor; a place at the end
// reads nothing.
TEST(ExtractExcerpt, AWindowBeginsAtItsPlace) {
    TempDir dir;
    const fs::path dst = dir.path() / "out.jsonl";
    const std::string source = read_file(fixture("echo_window.jsonl")).value();
    // Offset of the third kept line in the fixture, used as a place to start reading from.
    const std::uint64_t third = source.find(WINDOW_KEPT[2]);
    struct Case {
        Window window;
        std::vector<std::size_t> kept;  // of WINDOW_KEPT
    };
    // Window is {floor, from_offset}; with floor CURSOR + 5 the line stamped exactly CURSOR + 5 is
    // still dropped, since it is not strictly newer.
    const Case cases[] = {
        {{CURSOR, third}, {2, 3}},
        {{CURSOR + 5, third}, {3}},  // the floor still holds
        {{0, source.find(WINDOW_KEPT[1])}, {1, 2, 3}},
        {{CURSOR, source.size()}, {}},
    };
    for (const auto& c : cases) {
        auto stats = extract_excerpt(fixture("echo_window.jsonl"), dst, c.window, 65536);
        ASSERT_TRUE(stats);
        std::string expected;
        for (auto i : c.kept)
            expected += WINDOW_KEPT[i] + "\n";
        EXPECT_EQ(read_file(dst), expected) << c.window.from_offset;
        // With a 65536-byte budget every window goes whole, so the next excerpt always begins at
        // the end of the file.
        EXPECT_EQ(stats->next_offset, source.size());
    }
}

// A last line the CLI is still writing (no line feed yet, no JSON yet) is
// neither taken nor passed: the next excerpt begins at it.
TEST(ExtractExcerpt, ALineNotYetWholeWaitsForTheNextExcerpt) {
    TempDir dir;
    const fs::path src = dir.path() / "t.jsonl";
    const fs::path dst = dir.path() / "out.jsonl";
    const std::string first = echo_test::user_turn(CURSOR + 1, "first");
    const std::string second = echo_test::user_turn(CURSOR + 2, "second, written in two steps");
    // Only the first 40 bytes of the second turn, with no line feed: a line a writer has not
    // finished.
    write_file(src, first + "\n" + second.substr(0, 40));
    auto stats = extract_excerpt(src, dst, CURSOR, 65536);
    ASSERT_TRUE(stats);
    EXPECT_EQ(read_file(dst), first + "\n");
    // The partial line is neither kept nor counted unreadable; the next offset points at its first
    // byte.
    EXPECT_EQ(stats->next_offset, first.size() + 1);
    EXPECT_EQ(stats->unreadable_lines, 0u);

    // Whole now (its line feed may come later): taken from where the last excerpt stopped.
    write_file(src, first + "\n" + second);
    // Reading resumes at the saved offset with floor CURSOR + 1; the second turn, stamped CURSOR +
    // 2, is newer and is taken even without its line feed.
    stats = extract_excerpt(src, dst, Window{CURSOR + 1, first.size() + 1}, 65536);
    ASSERT_TRUE(stats);
    EXPECT_EQ(read_file(dst), second + "\n");
    // With no trailing line feed the file ends at first.size() + 1 + second.size(), and that end
    // is where the next excerpt begins.
    EXPECT_EQ(stats->next_offset, first.size() + 1 + second.size());
    EXPECT_EQ(stats->last_stamp, CURSOR + 2);
}

// Ten typed turns, then an answer longer than the whole budget; a single turn
// many times the budget. Each long line is cut to what the budget leaves it,
// still a transcript line, and the window goes whole.
TEST(ExtractExcerpt, ALongLineIsCutNotTheWindow) {
    TempDir dir;
    const fs::path src = dir.path() / "t.jsonl";
    const fs::path dst = dir.path() / "out.jsonl";
    // Two- and three-byte characters, so a cut at any byte could split one.
    auto long_text = [](std::size_t bytes) {
        std::string text;
        while (text.size() < bytes)
            text += "d\u00e9j\u00e0 \u65e5\u672c ";
        return text;
    };
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::size_t whole;  // lines written unchanged, the first of them
    };
    std::vector<std::string> ten_turns;
    for (int i = 1; i <= 10; ++i)
        ten_turns.push_back(echo_test::user_turn(CURSOR + i, "turn " + std::to_string(i) + ": please go on"));
    auto with_answer = ten_turns;
    with_answer.push_back(echo_test::assistant_turn(CURSOR + 11, long_text(70 * 1024)));
    const Case cases[] = {
        {"ten turns and a 70 KB answer", with_answer, 10},
        {"one 657 KB turn", {echo_test::user_turn(CURSOR + 1, long_text(657 * 1024))}, 0},
    };
    for (const auto& c : cases) {
        std::string source;
        for (const auto& line : c.lines)
            source += line + "\n";
        write_file(src, source);
        auto stats = extract_excerpt(src, dst, CURSOR, EXCERPT_CAP_BYTES);
        ASSERT_TRUE(stats) << c.what;
        EXPECT_EQ(stats->kept_lines, c.lines.size()) << c.what;
        EXPECT_EQ(stats->cut_lines, 1u) << c.what;
        EXPECT_EQ(stats->left_lines, 0u) << c.what;
        EXPECT_EQ(stats->next_offset, source.size()) << c.what << ": the window went whole";
        EXPECT_LE(stats->kept_bytes, EXCERPT_CAP_BYTES) << c.what;
        // The single cut line is sized to fill what the whole lines leave, so output lands within
        // 64 bytes of the cap.
        EXPECT_GE(stats->kept_bytes, EXCERPT_CAP_BYTES - 64) << c.what << ": the cut line takes what the rest leaves";

        const std::string out = read_file(dst).value();
        ASSERT_EQ(out.size(), stats->kept_bytes);
        const auto lines = common::core::text::split_lines(out);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
        for (std::size_t i = 0; i < c.whole; ++i)
            EXPECT_EQ(lines[i], c.lines[i]) << c.what << " line " << i;
        // The cut line: valid UTF-8 and JSON, kept as before, its text the
        // original's head and a mark that counts the rest.
        const std::string_view cut = lines.back();
        // A cut line still passes keep_line, so it stays a user or assistant turn with its stamp.
        EXPECT_TRUE(keep_line(cut, CURSOR)) << c.what;
        const auto doc = common::core::json::parse_strict(cut);
        ASSERT_TRUE(doc) << c.what;
        const auto original = common::core::json::parse_strict(c.lines.back()).value();
        for (auto member : {"type", "timestamp", "sessionId"})
            EXPECT_EQ(doc->at(member), original.at(member)) << c.what << " " << member;
        // Where the text lives in the test builders: a user turn's content is the string itself,
        // an assistant turn's is the text of its first item.
        const json::json_pointer text_at(original.at("type") == "user" ? "/message/content" : "/message/content/0/text");
        const std::string text = doc->at(text_at).get<std::string>();
        const std::string full = original.at(text_at).get<std::string>();
        const auto mark = text.rfind(" [... ");
        ASSERT_NE(mark, std::string::npos) << c.what;
        EXPECT_EQ(full.substr(0, mark), text.substr(0, mark)) << c.what;
        // The mark after the kept head counts the text bytes dropped, full.size() - mark.
        EXPECT_EQ(text.substr(mark), cut_mark(full.size() - mark)) << c.what;
    }
}

TEST(ExtractExcerpt, ACrowdedWindowLeavesWhatDoesNotFitForTheNextExcerpt) {
    TempDir dir;
    const fs::path src = dir.path() / "t.jsonl";
    const fs::path dst = dir.path() / "out.jsonl";
    // SIZE_MAX makes std::min(i, crowd_from) just i, so each turn gets its own second.
    constexpr std::size_t NONE = SIZE_MAX;
    struct Case {
        const char* what;
        std::size_t count;       // turns, one a second from CURSOR + 1 ...
        std::size_t text_bytes;  // ... each with this much text (a line is 193 bytes more)
        std::size_t crowd_from;  // ... but from this one on all in its second
        std::uint64_t kept, cut;
    };
    const Case cases[] = {
        // 2594 bytes a line: 25 fit whole, the rest waits.
        {"short turns", 40, 2400, NONE, 25, 0},
        // 10 KB each: every one counts its 4 KB share, so 15 go, cut alike.
        {"long turns", 20, 10000, NONE, 15, 15},
        // Seconds do not matter: the next excerpt begins at the line.
        {"a second across the end", 40, 2400, 24, 25, 0},
        {"one crowded second", 40, 2400, 0, 25, 0},
    };
    for (const auto& c : cases) {
        std::string source;
        std::vector<std::uint64_t> starts;
        for (std::size_t i = 0; i < c.count; ++i) {
            // For example, with crowd_from 24, turn 30 is stamped CURSOR + 25, the same second as
            // turns 24 through 39.
            const std::int64_t at = CURSOR + 1 + static_cast<std::int64_t>(std::min(i, c.crowd_from));
            starts.push_back(source.size());
            source += echo_test::assistant_turn(at, std::string(c.text_bytes, 'a' + i % 26)) + "\n";
        }
        write_file(src, source);
        auto stats = extract_excerpt(src, dst, CURSOR, EXCERPT_CAP_BYTES);
        ASSERT_TRUE(stats) << c.what;
        EXPECT_EQ(stats->kept_lines, c.kept) << c.what;
        EXPECT_EQ(stats->cut_lines, c.cut) << c.what;
        EXPECT_EQ(stats->left_lines, c.count - c.kept) << c.what;
        // The next excerpt begins exactly where the first line left out starts, whatever its
        // second.
        EXPECT_EQ(stats->next_offset, starts[c.kept]) << c.what;
        EXPECT_LE(stats->kept_bytes, EXCERPT_CAP_BYTES) << c.what;
        // The written lines are the oldest, in order.
        const std::string out = read_file(dst).value();
        const auto lines = common::core::text::split_lines(out);
        ASSERT_EQ(lines.size(), c.kept) << c.what;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find(std::string(8, 'a' + i % 26)), std::string_view::npos) << c.what << " line " << i;
        // The next excerpt, from there, holds the rest.
        auto rest = extract_excerpt(src, dst, Window{CURSOR, stats->next_offset}, EXCERPT_CAP_BYTES);
        ASSERT_TRUE(rest) << c.what;
        // The second excerpt takes the remainder, at most as many lines as the first took: 15 of
        // 15 for short turns, 5 of 5 for long ones.
        EXPECT_EQ(rest->kept_lines, std::min<std::uint64_t>(c.count - c.kept, c.kept)) << c.what;
    }
}

TEST(CutLine, KeepsTheLineJsonWhereItCanAndNeverSplitsACharacter) {
    const std::string text_line = echo_test::user_turn(CURSOR + 1, std::string(300, 'x') + "\u00e9\u00e9\u00e9");
    std::string numbers = R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":{"n":[0)";
    for (int i = 0; i < 500; ++i)
        numbers += ",1";
    numbers += "]}}}";
    // Five thousand nested arrays, deeper than cut_line rewrites as JSON, so it falls back to a
    // byte cut.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    std::string not_json;
    for (int i = 0; i < 200; ++i)
        not_json += "\u00e9";
    struct Case {
        const char* what;
        std::string line;
        std::uint64_t limit;
        bool json;  // stays JSON
    };
    // A line at or under its limit comes back unchanged; otherwise a cut either rewrites a text
    // field and stays JSON, or cuts the bytes and ends in the mark.
    const Case cases[] = {
        {"fits", text_line, text_line.size(), true},
        {"a long text", text_line, 300, true},
        {"too little room for a text head", text_line, 200, false},
        {"cut inside a character", text_line, text_line.size() - 2, true},
        {"numbers, no text to cut", numbers, 500, false},
        {"nested too deep to rewrite", deep, 300, false},
        {"no JSON, cut inside a character", not_json, 101, false},
        {"the least a cut line keeps", not_json, MIN_CUT_BYTES, false},
    };
    for (const auto& c : cases) {
        const std::string cut = cut_line(c.line, c.limit);
        EXPECT_LE(cut.size(), c.limit) << c.what;
        // Whichever way a line is cut, the result must be valid UTF-8, so no cut leaves part of a
        // multi-byte character.
        EXPECT_TRUE(utf8::is_valid(cut.begin(), cut.end())) << c.what;
        EXPECT_EQ(common::core::json::parse_strict(cut).has_value(), c.json) << c.what << ": " << cut;
        if (c.line.size() <= c.limit) {
            EXPECT_EQ(cut, c.line) << c.what;
            continue;
        }
        EXPECT_NE(cut.find(" [... "), std::string::npos) << c.what << ": the cut is marked";
        if (!c.json) {  // cut as bytes: the head and the mark of the rest
            const auto mark = cut.rfind(" [... ");
            // A byte cut keeps the line's head up to the mark, and the mark counts the bytes
            // dropped, line.size() - mark.
            EXPECT_EQ(c.line.substr(0, mark), cut.substr(0, mark)) << c.what;
            EXPECT_EQ(cut.substr(mark), cut_mark(c.line.size() - mark)) << c.what;
        }
    }
}

TEST(ExtractExcerpt, LineEndsAndUnreadableLines) {
    TempDir dir;
    const std::string user = R"({"type":"user","timestamp":"2024-04-20T08:00:10Z","message":{"content":"hello"}})";
    const std::string bad_utf8 =
        "{\"type\":\"user\",\"timestamp\":\"2024-04-20T08:00:11Z\",\"message\":{\"content\":\"\xff\xfe\"}}";
    // CRLF line ends, an invalid UTF-8 line in the middle, no line feed at the end.
    const std::string source = user + "\r\n" + bad_utf8 + "\r\n" + user;
    write_file(dir.path() / "t.jsonl", source);
    auto stats = extract_excerpt(dir.path() / "t.jsonl", dir.path() / "out.jsonl", CURSOR, 65536);
    ASSERT_TRUE(stats);
    // Kept lines are written with a bare line feed; the invalid line counts as unreadable, and the
    // unterminated but whole last line is still taken.
    EXPECT_EQ(read_file(dir.path() / "out.jsonl"), user + "\n" + user + "\n");
    EXPECT_EQ(*stats, (ExcerptStats{2 * (user.size() + 1), 2, 1, 0, 0, source.size(), CURSOR + 10}));
}

TEST(ExtractExcerpt, ErrorsClassifyAndDecideTheCursor) {
    TempDir dir;
    const fs::path dst = dir.path() / "out.jsonl";

    // A missing source must leave the destination absent, classify as Missing, and keep the cursor
    // in place.
    auto missing = extract_excerpt(dir.path() / "no-such.jsonl", dst, CURSOR, 65536);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(fs::exists(dst)) << "the destination is not touched when the source cannot be opened";
    auto source = classify_excerpt(missing);
    EXPECT_TRUE(std::holds_alternative<ExcerptSource::Missing>(source.value));
    EXPECT_FALSE(should_bump_cursor(source));
    // A missing parent directory of the source also classifies as Missing.
    EXPECT_TRUE(std::holds_alternative<ExcerptSource::Missing>(
        classify_excerpt(extract_excerpt(dir.path() / "no-dir" / "t.jsonl", dst, CURSOR, 1)).value));

    // An unwritable destination (here a directory) is an I/O error.
    fs::create_directories(dir.path() / "a-dir");
    // An unwritable destination classifies as IoErr with a message, and the cursor still moves
    // past it.
    auto unwritable = extract_excerpt(fixture("echo_window.jsonl"), dir.path() / "a-dir", CURSOR, 65536);
    ASSERT_FALSE(unwritable);
    source = classify_excerpt(unwritable);
    ASSERT_TRUE(std::holds_alternative<ExcerptSource::IoErr>(source.value));
    EXPECT_FALSE(std::get<ExcerptSource::IoErr>(source.value).message.empty());
    EXPECT_TRUE(should_bump_cursor(source));

    // A directory or a FIFO as the source is no transcript: refused at once
    // (the FIFO never waited on), the destination untouched.
    const fs::path fifo = dir.path() / "fifo.jsonl";
    // mkfifo with mode 0600 makes a FIFO source; opening it for reading in the usual way would
    // block until a writer came.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& odd : {dir.path(), fifo}) {
        auto odd_source = extract_excerpt(odd, dst, CURSOR, 65536);
        ASSERT_FALSE(odd_source) << odd;
        // A source that is not a regular file fails with invalid_argument before the destination
        // is created.
        EXPECT_EQ(odd_source.error(), std::make_error_code(std::errc::invalid_argument)) << odd;
        EXPECT_TRUE(std::holds_alternative<ExcerptSource::IoErr>(classify_excerpt(odd_source).value)) << odd;
        EXPECT_FALSE(fs::exists(dst)) << odd;
    }
}

TEST(ExcerptSource, TagsAndCursorPolicy) {
    // Ok holds the stats; tag() reports kept bytes, kept lines, unreadable lines and a name, and
    // Missing and IoErr report zeros.
    const ExcerptSource ok{ExcerptSource::Ok{{10, 2, 0, 3, 4, 1000, CURSOR}}};
    const ExcerptSource missing{ExcerptSource::Missing{}};
    const ExcerptSource io{ExcerptSource::IoErr{"permission denied"}};
    EXPECT_EQ(ok.tag(), (ExcerptSource::Tag{10, 2, 0, "ok"}));
    EXPECT_EQ(missing.tag(), (ExcerptSource::Tag{0, 0, 0, "missing"}));
    EXPECT_EQ(io.tag(), (ExcerptSource::Tag{0, 0, 0, "io_err"}));
    // Stats left out of the initializer take their defaults; an Ok result always lets the cursor
    // move.
    EXPECT_TRUE(should_bump_cursor(ExcerptSource{ExcerptSource::Ok{{100, 5, 0}}}));
    EXPECT_TRUE(should_bump_cursor(io));
    EXPECT_FALSE(should_bump_cursor(missing));
}

TEST(CommuneCursor, ReadsDecimalSecondsAndTreatsAnythingElseAsZero) {
    testsupport::TempHome h;
    fs::create_directories(common::core::kivery::perch_dir("self"));
    const fs::path cursor = common::core::kivery::last_commune_epoch_path("self");
    EXPECT_EQ(read_last_commune_epoch("self"), 0) << "no file";
    // Decimal text with surrounding whitespace parses, negatives included; empty text, trailing
    // letters, or a value too large for int64 all read as 0.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1713600000", 1713600000}, {" 1713600000\n", 1713600000}, {"-5", -5},
        {"", 0},  {"12abc", 0}, {"99999999999999999999999", 0},
    };
    for (const auto& [text, want] : cases) {
        write_file(cursor, text);
        EXPECT_EQ(read_last_commune_epoch("self"), want) << text;
    }
}
