#include <gtest/gtest.h>

#include "common/core/escape.hpp"

using namespace common::core::escape;

TEST(EventEscape, AttributeAndBodyEscapes) {
    EXPECT_EQ(event_attr_escape("a&b"), "a&amp;b");
    EXPECT_EQ(event_attr_escape("weird&from<x>"), "weird&amp;from&lt;x&gt;");
    EXPECT_EQ(event_attr_escape("&lt;"), "&amp;lt;");
    // Control characters never stay raw: a line feed would end the line, a
    // carriage return or escape rewrite what a terminal shows.
    EXPECT_EQ(event_attr_escape("say \"hi\"\n'x'\t"), "say &quot;hi&quot;&#10;'x'\t");
    EXPECT_EQ(event_attr_unescape(event_attr_escape("a\r\x1b\x7f\u0085&#13;")), "a\r\x1b\x7f\u0085&#13;");
    EXPECT_EQ(event_body_escape("a\nb"), "a<br>b");
    EXPECT_EQ(event_body_escape("a\n\nb"), "a<br><br>b");
    EXPECT_EQ(event_body_escape("x\r\n\"&<>"), "x&#13;<br>&quot;&amp;&lt;&gt;");
    EXPECT_EQ(event_body_escape(std::string("\0\x1b[1m\u009b\u00e9", 9)), "&#0;&#27;[1m&#155;\u00e9");
    EXPECT_EQ(event_attr_unescape(event_attr_escape("&lt;\"&amp;\"<>")), "&lt;\"&amp;\"<>");
}

TEST(XmlEscape, ContentKeepsQuotesLineValuesLoseControls) {
    EXPECT_EQ(xml_text_escape("&<>\"'\n"), "&amp;&lt;&gt;\"'\n");
    EXPECT_EQ(event_attr_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");
    EXPECT_EQ(event_attr_escape("a\nb\tc\x7f\"&\xc3\xa9"), "a&#10;b\tc&#127;&quot;&amp;\xc3\xa9");
}
