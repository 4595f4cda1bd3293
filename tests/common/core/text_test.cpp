/*
 * Checks the text helpers: trimming of ASCII and Unicode white space that leaves invalid UTF-8
 * bytes in place, lossy decoding that swaps a bad byte for U+FFFD, byte-limited prefixes that are
 * cut only at character boundaries, and line splitting under three carriage-return rules.
 */
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/text.hpp"

using common::core::text::lossy_utf8;
using common::core::text::trim_ws;

TEST(TextHelpers, TrimAndLossyDecode) {
    EXPECT_EQ(trim_ws(" \t\r\n x y \u00a0\u3000\n"), "x y");
    EXPECT_EQ(trim_ws("\u2028\u2029"), "");
    EXPECT_EQ(trim_ws("\xff x"), "\xff x");  // invalid bytes are not white space
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFDb");
}

TEST(TextHelpers, TrimStopsAtInvalidUtf8) {
    EXPECT_EQ(trim_ws(" \t\u2003x y\u2029\r\n"), "x y");
    EXPECT_EQ(trim_ws("\xff x \xe2\x80"), "\xff x \xe2\x80");
    EXPECT_EQ(trim_ws(" \u200b "), "\u200b");  // zero-width space is not white space
    EXPECT_EQ(trim_ws("   "), "");
}

TEST(TextHelpers, Utf8PrefixNeverEndsInsideACharacter) {
    using common::core::text::utf8_prefix;
    const std::string_view text = "a\u00e9\u65e5";  // 1, 2 and 3 bytes
    const std::pair<std::size_t, std::string_view> cases[] = {
        {0, ""}, {1, "a"}, {2, "a"}, {3, "a\u00e9"}, {5, "a\u00e9"}, {6, text}, {100, text},
    };
    for (const auto& [max, want] : cases)
        EXPECT_EQ(utf8_prefix(text, max), want) << max;
}

TEST(TextHelpers, SplitLinesByCarriageReturnRule) {
    using common::core::text::CarriageReturn;
    using common::core::text::split_lines;
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        Lines keep, before_lf, at_line_end;
    };
    // The default rule drops a carriage return only when a line feed follows it, so a final lone
    // one survives; AtLineEnd also drops one that ends the last, unterminated line. A final
    // newline adds no empty line, and empty text gives no lines at all.
    const Case cases[] = {
        {"", {}, {}, {}},
        {"\n", {""}, {""}, {""}},
        {"a", {"a"}, {"a"}, {"a"}},
        {"a\nb\n", {"a", "b"}, {"a", "b"}, {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}, {"a", "", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}, {"a", "b"}},
        {"a\r\nb\r", {"a\r", "b\r"}, {"a", "b\r"}, {"a", "b"}},
        {"\r\r\n", {"\r\r"}, {"\r"}, {"\r"}},  // only one carriage return goes
        {"a\rb\n", {"a\rb"}, {"a\rb"}, {"a\rb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(split_lines(c.text, CarriageReturn::Keep), c.keep);
        EXPECT_EQ(split_lines(c.text), c.before_lf);
        EXPECT_EQ(split_lines(c.text, CarriageReturn::AtLineEnd), c.at_line_end);
    }
}
