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
    EXPECT_EQ(escape_xml("&<>\"'\n"), "&amp;&lt;&gt;\"'\n");
    EXPECT_EQ(event_attr_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");
    EXPECT_EQ(event_attr_escape("a\nb\tc\x7f\"&\xc3\xa9"), "a&#10;b\tc&#127;&quot;&amp;\xc3\xa9");
}

// Refusals and status lines echo identifiers from outside: every control
// character becomes visible text, so the line stays one line.
TEST(ControlEscape, ControlsBecomeHexAndTheRestStays) {
    EXPECT_EQ(control_escape("a/b-c_d"), "a/b-c_d");
    EXPECT_EQ(control_escape("a\nb\rc\x1b[31m\x7f"), "a\\x0ab\\x0dc\\x1b[31m\\x7f");
    EXPECT_EQ(control_escape(std::string("nul\0end", 7)), "nul\\x00end");
    EXPECT_EQ(control_escape("tab\tgoes\v\f"), "tab\\x09goes\\x0b\\x0c");
    EXPECT_EQ(control_escape("c1\xC2\x85" "e\xC3\xA9"), "c1\\u0085e\xC3\xA9");  // NEL goes, é stays
}

TEST(ControlEscape, BytesThatAreNoUtf8BecomeHex) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"a\xFF" "b", "a\\xffb"},
        {"\xC3", "\\xc3"},                                  // cut short at the end
        {"\xC3(", "\\xc3("},                                // lead byte without its continuation
        {"\x80x", "\\x80x"},                                // a lone continuation byte
        {"\xC0\xAF", "\\xc0\\xaf"},                        // overlong "/"
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},              // a surrogate
        {"\xF0\x9F\x98\x80 \xE2\x82\xAC", "\xF0\x9F\x98\x80 \xE2\x82\xAC"},  // four and three bytes stay
    };
    for (const auto& c : cases)
        EXPECT_EQ(control_escape(c.text), c.want) << c.want;
}

// The three quoted-literal forms: the command tree's diagnostic text (Basic),
// the alarm trace lines (Controls), the passive context's pulse lines (Visible).
TEST(Quoted, EachFormEscapesItsOwnSet) {
    struct Case {
        std::string text;
        Quoting how;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", Quoting::Basic, "\"plain\""},
        {"say \"hi\"\\ it's", Quoting::Basic, "\"say \\\"hi\\\"\\\\ it's\""},
        {"a\nb\rc\td", Quoting::Basic, "\"a\\nb\\rc\\td\""},
        {std::string("nul\0\x07\x7f\xff", 7), Quoting::Basic, std::string("\"nul\0\x07\x7f\xff\"", 9)},

        {"say \"hi\"\\", Quoting::Controls, "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\rc\td", Quoting::Controls, "\"a\\nb\\rc\\td\""},
        {std::string("nul\0x", 5), Quoting::Controls, "\"nul\\u{0}x\""},
        {"bell\x07\x1b[\x7f", Quoting::Controls, "\"bell\\u{7}\\u{1b}[\\u{7f}\""},
        {"c1\xc2\x85 bad\xff e\xcc\x81", Quoting::Controls, "\"c1\xc2\x85 bad\xff e\xcc\x81\""},

        {"plain", Quoting::Visible, "\"plain\""},
        {"say \"hi\"\\ it's", Quoting::Visible, "\"say \\\"hi\\\"\\\\ it's\""},
        {"a\nb\rc\td", Quoting::Visible, "\"a\\nb\\rc\\td\""},
        {std::string("nul\0x", 5), Quoting::Visible, "\"nul\\0x\""},
        {"bell\x07\x7f", Quoting::Visible, "\"bell\\u{7}\\u{7f}\""},
        {"c1\xc2\x85", Quoting::Visible, "\"c1\\u{85}\""},
        {"e\xcc\x81", Quoting::Visible, "\"e\\u{301}\""},                // combining acute accent
        {"zw\xe2\x80\x8b", Quoting::Visible, "\"zw\\u{200b}\""},          // zero-width space
        {"bad\xff\xe2\x80", Quoting::Visible, "\"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // each byte not UTF-8
        {"caf\xc3\xa9 \xe2\x9c\x93", Quoting::Visible, "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // other non-ASCII unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(quoted(c.text, c.how), c.expected) << c.text << " as form " << static_cast<int>(c.how);
}
