// The one-time primer prompt.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/guards.hpp"
#include "zor/hooks/primer.hpp"
#include "zor/hooks/version_changelog.hpp"

namespace {

// Splits on every '\n' and keeps the text after the last one as a final piece, so "a\nb" gives
// {"a","b"} and "a\n" gives {"a",""}. A body that ends in a line break therefore counts one line
// more, which lets the 25-line check below also prove that the body has no trailing break.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        // When no '\n' is left, nl is npos and nl - start wraps to a huge count, which substr
        // clamps to the rest of the text.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos)
            return out;
        start = nl + 1;
    }
}

// The next search starts one byte past the last hit, so overlapping occurrences count too: "aaa"
// holds "aa" twice.
std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(Primer, FixedTwentyFiveLinesAroundTheVersion) {
    testsupport::TempHome h;
    // With the override unset, the body carries its built-in version, which the assertions below
    // pin as 1.10.23.
    h.env().unset(std::string(zor::hooks::version_changelog::OVERRIDE_ENV));
    const std::string body = zor::hooks::primer::build_primer_body();
    auto lines = lines_of(body);
    ASSERT_EQ(lines.size(), 25u);  // and no line break after the last one
    EXPECT_EQ(lines.front(), "<zoz-primer>");
    EXPECT_EQ(lines[1], "  <version>1.10.23</version>");
    EXPECT_EQ(lines[2], "  <instructions>");
    EXPECT_EQ(lines[6], "  1. \"Yes\" \u2014 show the primer");
    EXPECT_EQ(lines[7], "  2. \"Skip\" \u2014 skip the primer");
    EXPECT_EQ(lines[9], "Question wording (verbatim): \"The ZOZ plugin is installed! Do you want a brief primer?\"");
    EXPECT_EQ(lines[13], "--- ZOZ Getting Started ---");
    EXPECT_EQ(lines[23], "  </instructions>");
    EXPECT_EQ(lines.back(), "</zoz-primer>");
    for (const auto& line : lines)  // indents are exactly two spaces
        EXPECT_FALSE(line.starts_with("   ") || line.starts_with("\t")) << line;

    EXPECT_EQ(body.find("\x1b["), std::string::npos);
    EXPECT_NE(body.find("AskUserQuestion"), std::string::npos);
    EXPECT_NE(body.find("inside a fenced ``` code block"), std::string::npos);
    // Exactly three em dashes: one on each of the two option lines and one in the suppression
    // sentence checked next.
    EXPECT_EQ(count(body, "\u2014"), 3u);
    EXPECT_NE(body.find("future session \u2014 the primer is suppressed forever after this invocation."),
              std::string::npos);
    for (const char* cmd : {"`/live`", "`/clear`", "`/commune`", "`/list-agents`", "`/send`", "`/signoff`"})
        EXPECT_EQ(count(body, cmd), 1u) << cmd;
}

TEST(Primer, ShowsTheOverriddenVersion) {
    testsupport::TempHome h;
    // The override value replaces the version line as it stands, without any check that it is
    // newer.
    h.env().set(std::string(zor::hooks::version_changelog::OVERRIDE_ENV), "1.99.99");
    EXPECT_EQ(lines_of(zor::hooks::primer::build_primer_body())[1], "  <version>1.99.99</version>");
}
