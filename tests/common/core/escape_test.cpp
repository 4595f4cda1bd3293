#include <gtest/gtest.h>

#include "common/core/escape.hpp"

using namespace common::core::escape;

TEST(EventEscape, AttributeAndBodyEscapes) {
    EXPECT_EQ(event_attr_escape("a&b"), "a&amp;b");
    EXPECT_EQ(event_attr_escape("weird&from<x>"), "weird&amp;from&lt;x&gt;");
    EXPECT_EQ(event_attr_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(event_attr_escape("say \"hi\"\n'x'"), "say &quot;hi&quot;\n'x'");
    EXPECT_EQ(event_body_escape("a\nb"), "a<br>b");
    EXPECT_EQ(event_body_escape("a\n\nb"), "a<br><br>b");
    EXPECT_EQ(event_body_escape("x\r\n\"&<>"), "x\r<br>&quot;&amp;&lt;&gt;");
}
