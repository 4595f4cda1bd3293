/*
 * Table test for extract_psyche_dead_id, which takes one identifier after the first "PSYCHE_DEAD:
 * " in a text, whether bare or inside an EVENT body.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "live/boot_spine.hpp"

using live::boot_spine::extract_psyche_dead_id;

// The marker must be followed by a space and may appear mid-word. A CR and Unicode spaces around
// the id are trimmed, while a second word, a slash, or an empty first marker gives no id.
TEST(PsycheDeadLine, FindsTheIdentifierBareOrWrapped) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"PSYCHE_DEAD: ", std::nullopt},
        {"no crash line here", std::nullopt},
        {R"(<EVENT type="msg" from="t">hello world</EVENT>)", std::nullopt},
        {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
        {"PSYCHE_DEAD: foo\nother content", "foo"},
        {R"(<EVENT type="msg" from="touch">PSYCHE_DEAD: beta_2</EVENT>)", "beta_2"},
        {"PSYCHE_DEAD: gamma\r\n", "gamma"},
        {"PSYCHE_DEAD: \xc2\xa0 delta \xe3\x80\x80", "delta"},  // no-break and ideographic spaces
        {"PSYCHE_DEAD: two words", std::nullopt},
        {"PSYCHE_DEAD: a/b", std::nullopt},
        {"PSYCHE_DEAD: \nPSYCHE_DEAD: later", std::nullopt},  // only the first one counts
        {"xPSYCHE_DEAD: embedded", "embedded"},
        {"PSYCHE_DEAD:nospace", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = extract_psyche_dead_id(c.text);
        // The returned view is copied into a string so that it compares as an optional<string>.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text;
    }
}
