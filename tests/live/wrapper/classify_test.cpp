/*
 * Tests the classifiers the wrapper uses: the init_signoff envelope test, the check that a queued
 * row is zor's own stale signoff, the UUID shape check, the FIRE_ECHO_COMMUNE_NOW request parser,
 * attribute extraction with entity decoding, and the file_drop parser. The cases show where each
 * one draws its line: a message quoting, escaping or carrying an envelope is not taken for that
 * envelope. The helpers build a request from its key=value tail and a file_drop envelope from kind
 * and path.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "live/wrapper/classify.hpp"

using namespace live::wrapper::classify;

namespace {

constexpr const char* UUID = "12345678-1234-1234-1234-123456789012";

// The words with their trailing space, before the key=value pairs.
std::string fire(const std::string& rest) { return std::string("FIRE_ECHO_COMMUNE_NOW ") + rest; }

std::string drop(const std::string& kind, const std::string& path) {
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + path + "\" from=\"t\"></EVENT>";
}

}  // namespace

TEST(InitSignoff, OnlyARawEnvelopeMatches) {
    struct Case {
        std::string message;
        bool expected;
    };
    // A message counts only when it is itself an init_signoff envelope, after surrounding
    // whitespace is trimmed and with the type value matched in any case. Prose about it, escaped
    // copies and an envelope nested in another do not count.
    const Case cases[] = {
        {"", false},
        {"init_signoff is the message that tears down the wrapper", false},
        {"discussion of drain_stale_init_signoffs and its three call sites", false},
        {"INIT_SIGNOFF (ts): body", false},
        {"<EVENT type=\"msg\" from=\"someone\">hello world</EVENT>", false},
        {"<EVENT type=\"msg\" from=\"user\">discussing &lt;EVENT type=&quot;init_signoff&quot;&gt; for "
         "documentation</EVENT>",
         false},
        {"<EVENT type=\"echo_commune\">drain_stale_init_signoffs skips &quot;init_signoff&quot;</EVENT>", false},
        {"<EVENT type=\"init_signoff\" timestamp=\"2026-05-16T00:52:00-07:00\">Signoff initiated by Self</EVENT>",
         true},
        {"<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL "
         "COMMUNE:<br>night night</EVENT>",
         true},
        {"<EVENT type=\"INIT_SIGNOFF\" timestamp=\"t\">body</EVENT>", true},
        {" \n<EVENT type=\"init_signoff\" timestamp=\"t\">body</EVENT>\n", true},
        // What another envelope carries is not what it is.
        {"<EVENT type=\"msg\" from=\"x\"><EVENT type=\"init_signoff\" timestamp=\"t\">body</EVENT></EVENT>", false},
        {"the log showed <EVENT type=\"init_signoff\" timestamp=\"x\"> yesterday, why?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_init_signoff_envelope(c.message), c.expected) << c.message;
}

TEST(InitSignoff, AQueuedRowIsStaleOnlyAsZorsOwnEnvelope) {
    using common::msg::protocol::Origin;
    const std::string envelope = "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>";
    const std::string quoted = "the log showed <EVENT type=\"init_signoff\" timestamp=\"x\"> yesterday, why?";
    struct Case {
        Origin origin;
        std::string sender, body;
        bool stale;
    };
    // A row is stale only when its origin is Zor, its sender is empty or the Psyche's own name,
    // and its body is an init_signoff envelope with an uppercase EVENT tag. An agent's row is
    // never stale, whatever it holds.
    const Case cases[] = {
        {Origin::Zor, "", envelope, true},
        {Origin::Zor, "t-psyche", envelope, true},  // put back by a wrapper
        {Origin::Agent, "bob", quoted, false},
        {Origin::Agent, "bob", envelope, false},  // an agent's text, whatever it holds
        {Origin::Agent, "", envelope, false},
        {Origin::Zor, "bob", envelope, false},
        {Origin::Zor, "", quoted, false},
        {Origin::Zor, "", "<EVENT type=\"commune\" timestamp=\"t\">" + quoted + "</EVENT>", false},
        {Origin::Zor, "", "<event type=\"init_signoff\" timestamp=\"t\">x</event>", false},  // printed as text
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_own_init_signoff(c.origin, c.sender, c.body, "t-psyche"), c.stale)
            << c.sender << ": " << c.body;
}

TEST(UuidShape, ChecksLengthHyphensAndHexOnly) {
    EXPECT_TRUE(is_uuid_shape(UUID));
    EXPECT_TRUE(is_uuid_shape("ABCDEF12-3456-789A-BCDE-F12345678901"));
    EXPECT_FALSE(is_uuid_shape("12345678-1234-1234-1234-12345678901"));    // 35
    EXPECT_FALSE(is_uuid_shape("12345678-1234-1234-1234-1234567890123"));  // 37
    EXPECT_FALSE(is_uuid_shape("123456781-234-1234-1234-12345678901a"));   // hyphen misplaced
    EXPECT_FALSE(is_uuid_shape("1234567g-1234-1234-1234-123456789012"));
    // Right length and hyphen places, but dots and slashes are not hex.
    EXPECT_FALSE(is_uuid_shape("../../..-1234-1234-1234-123456789012"));
    // A non-ASCII byte in the last place fails the hex check.
    EXPECT_FALSE(is_uuid_shape("12345678-1234-1234-1234-12345678901\xc3"));
}

TEST(FireEchoCommune, ParsesTheRequestBareOrWrapped) {
    const std::string u = UUID;
    struct Case {
        std::string message;
        std::optional<FireEchoCommune> expected;
    };
    // The leading words match in any case, but the keys are lowercase only. prior_session must be
    // UUID-shaped, forward_to_self exactly true or false, source clear or compact, and all three
    // must be present. Extra spaces between pairs are tolerated.
    const Case cases[] = {
        {fire("prior_session=" + u + " forward_to_self=true source=clear"), FireEchoCommune{u, true, "clear"}},
        {fire("prior_session=" + u + " forward_to_self=true source=compact"), FireEchoCommune{u, true, "compact"}},
        {fire("prior_session=" + u + " forward_to_self=false source=clear"), FireEchoCommune{u, false, "clear"}},
        {"<EVENT type=\"msg\" from=\"hook\">" + fire("prior_session=" + u + " forward_to_self=true source=clear") +
             "</EVENT>",
         FireEchoCommune{u, true, "clear"}},
        {"fire_echo_commune_now prior_session=" + u + " forward_to_self=false source=compact",
         FireEchoCommune{u, false, "compact"}},
        {fire("prior_session=" + u + "   forward_to_self=true  source=clear  "), FireEchoCommune{u, true, "clear"}},
        // Unknown keys are ignored; a repeated key replaces the earlier value.
        {fire("prior_session=" + u + " extra=a=b forward_to_self=true source=clear source=compact"),
         FireEchoCommune{u, true, "compact"}},
        {fire("prior_session=ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true source=clear"),
         FireEchoCommune{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
        {fire("prior_session=not-a-uuid forward_to_self=true source=clear"), std::nullopt},
        {fire("forward_to_self=true source=clear"), std::nullopt},
        {fire("prior_session=" + u + " forward_to_self=true"), std::nullopt},
        {fire("prior_session=" + u + " source=clear"), std::nullopt},
        {fire("prior_session=" + u + " forward_to_self=true source=neither_clear_nor_compact"), std::nullopt},
        {fire("prior_session=" + u + " forward_to_self=yes source=clear"), std::nullopt},
        {fire("prior_session=12345678-1234-1234-1234-12345678901 forward_to_self=true source=clear"), std::nullopt},
        {fire("prior_session=" + u + "3 forward_to_self=true source=clear"), std::nullopt},
        {fire("PRIOR_SESSION=" + u + " FORWARD_TO_SELF=true SOURCE=clear"), std::nullopt},
        {"hello world", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_fire_echo_commune_now(c.message), c.expected) << c.message;
    EXPECT_EQ(FIRE_ECHO_COMMUNE_NOW_PREFIX.size(), 36u);
}

TEST(AttrValue, UndoesEntitiesAmpersandLast) {
    // &amp; is undone after the other entities, so "&amp;lt;" becomes "&lt;" and is not decoded a
    // second time into "<".
    EXPECT_EQ(extract_attr_value("<EVENT a=\"x&amp;lt;y\">", "a"), "x&lt;y");
    EXPECT_EQ(extract_attr_value("<EVENT a=\"&lt;&gt;&quot;&amp;\">", "a"), "<>\"&");
    // An empty value reads as absent, the same as an unclosed quote or a missing name.
    EXPECT_EQ(extract_attr_value("<EVENT a=\"\">", "a"), std::nullopt);
    EXPECT_EQ(extract_attr_value("<EVENT a=\"open", "a"), std::nullopt);
    EXPECT_EQ(extract_attr_value("<EVENT b=\"1\">", "a"), std::nullopt);
    // A plain substring search: it also matches the end of a longer name.
    EXPECT_EQ(extract_attr_value("<EVENT xkind=\"v\">", "kind"), "v");
}

TEST(FileDrop, AcceptsOnlyDropFilesOfTheirKind) {
    struct Case {
        std::string message;
        std::optional<FileDrop> expected;
    };
    // A drop is accepted only for the lowercase kind commune or signoff, with a path whose file is
    // named for that kind inside a .claude directory; the file name's first letter may be either
    // case. Any other directory, name or kind, a missing close tag or a missing kind is refused.
    const Case cases[] = {
        {drop("commune", "C:/work/.claude/t-commune.md"), FileDrop{"commune", "C:/work/.claude/t-commune.md"}},
        {drop("signoff", "C:/work/.claude/t-signoff.md"), FileDrop{"signoff", "C:/work/.claude/t-signoff.md"}},
        {"<event type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/T-commune.md\"></event>",
         FileDrop{"commune", "/w/.claude/T-commune.md"}},
        {drop("commune", "/etc/passwd"), std::nullopt},
        {drop("commune", "/home/me/.claude/wrong-name.md"), std::nullopt},
        {drop("commune", "/tmp/t-commune.md"), std::nullopt},
        {drop("commune", "/w/.claude/t-signoff.md"), std::nullopt},
        {drop("rogue", "/x/.claude/t-rogue.md"), std::nullopt},
        {drop("Commune", "/x/.claude/t-Commune.md"), std::nullopt},
        {"<EVENT type=\"file_drop\" kind=\"commune\" path=\"/w/.claude/t-commune.md\">", std::nullopt},  // no close
        {"<EVENT type=\"file_drop\" path=\"/w/.claude/t-commune.md\"></EVENT>", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_file_drop_event(c.message), c.expected) << c.message;
    // The bare kind word keeps a signoff drop clear of the init-signoff test.
    const std::string signoff_drop = drop("signoff", "/w/.claude/t-signoff.md");
    // The lowercased drop does contain kind="signoff", yet its type is file_drop, so the
    // init_signoff test still says no.
    EXPECT_NE(ascii_lower(signoff_drop).find("kind=\"signoff\""), std::string::npos);
    EXPECT_FALSE(is_init_signoff_envelope(signoff_drop));
}
