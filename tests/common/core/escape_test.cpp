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

// Refusals and status lines echo identifiers from outside: every control
// character becomes visible text, so the line stays one line.
TEST(ControlEscape, ControlsBecomeHexAndTheRestStays) {
    EXPECT_EQ(control_escape("a/b-c_d"), "a/b-c_d");
    EXPECT_EQ(control_escape("a\nb\rc\x1b[31m\x7f"), "a\\x0ab\\x0dc\\x1b[31m\\x7f");
    EXPECT_EQ(control_escape(std::string("nul\0end", 7)), "nul\\x00end");
    EXPECT_EQ(control_escape("tab\tstays"), "tab\tstays");
    EXPECT_EQ(control_escape("c1\xC2\x85" "e\xC3\xA9"), "c1\\u0085e\xC3\xA9");  // NEL goes, é stays
}
