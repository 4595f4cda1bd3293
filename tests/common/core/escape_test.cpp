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
    EXPECT_EQ(event_attr_unescape(event_attr_escape("&lt;\"&amp;\"<>")), "&lt;\"&amp;\"<>");
}

TEST(XmlEscape, ContentKeepsQuotesLineValuesLoseControls) {
    EXPECT_EQ(xml_text_escape("&<>\"'\n"), "&amp;&lt;&gt;\"'\n");
    EXPECT_EQ(event_attr_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");
    EXPECT_EQ(attr_line_escape("a\nb\tc\x7f\"&\xc3\xa9"), "a&#10;b\tc&#127;&quot;&amp;\xc3\xa9");
}
