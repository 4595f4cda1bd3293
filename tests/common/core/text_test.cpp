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
