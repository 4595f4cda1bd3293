// The message block of the hooks: how many messages a capped block holds whole.

#include <gtest/gtest.h>

#include "common/events/hook_output.hpp"

using common::events::hook_output::AddressedMessage;
using common::events::hook_output::format_addressed_block;
using common::events::hook_output::format_zor_messages;
using common::events::hook_output::format_zor_messages_block;
using common::events::hook_output::TRUNCATION_NOTICE;

TEST(ZorMessagesBlock, CountsTheMessagesACutBlockStillHoldsWhole) {
    EXPECT_EQ(format_zor_messages_block({}).whole, 0u);
    auto two = format_zor_messages_block({{"a", "one"}, {"b-psyche", "two"}});
    EXPECT_EQ(two.whole, 2u);

    std::string big(6000, 'x');
    auto cut = format_zor_messages_block({{"a", "short"}, {"b", big}, {"c", big}});
    EXPECT_TRUE(cut.text.ends_with(common::events::hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(cut.whole, 2u);  // the cut falls in the third element
    // which is left out whole, for the next block: shown cut here, its head
    // would be shown twice.
    EXPECT_EQ(cut.text.find("<zor_message from=\"c\""), std::string::npos);
    EXPECT_EQ(format_zor_messages_block({{"a", big}, {"b", big}}).whole, 1u);
    // Only the closing tag and banner are cut: every element is still whole.
    auto tail_cut = format_zor_messages_block({{"a", std::string(9400, 'x')}});
    EXPECT_TRUE(tail_cut.text.ends_with(common::events::hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(tail_cut.whole, 1u);
    EXPECT_EQ(format_zor_messages_block({{"a", std::string(9600, 'y')}}).whole, 0u);
}

// The block of a session with several perches: each element names its perch,
// one cap for the whole block; a block without names is the usual one.
TEST(ZorMessagesBlock, AddressedMessagesNameTheirPerchUnderOneCap) {
    auto plain = format_addressed_block({{"ann", "hi", ""}, {"sam-psyche", "a <n>", ""}});
    EXPECT_EQ(plain.text, format_zor_messages({{"ann", "hi"}, {"sam-psyche", "a <n>"}}));

    auto named = format_addressed_block({{"ann", "hi", "bob"}, {"w", "[WORKING_PERCH_NOTICE] x", "carol"}});
    EXPECT_EQ(named.whole, 2u);
    EXPECT_EQ(named.text,
              "<zor_messages>\n"
              "<zor_message from=\"ann\" to=\"bob\" priority=\"high\">hi</zor_message>\n"
              "<zor_message from=\"w\" to=\"carol\" priority=\"info\">[WORKING_PERCH_NOTICE] x</zor_message>\n"
              "</zor_messages>\n\n" +
                  std::string(common::events::hook_output::HIGH_BANNER));

    std::string big(6000, 'x');
    auto capped = format_addressed_block({{"ann", big, "bob"}, {"eve", big, "carol"}});
    EXPECT_EQ(capped.whole, 1u);
    EXPECT_TRUE(capped.text.ends_with("</zor_message>\n</zor_messages>\n" + std::string(TRUNCATION_NOTICE)));
    EXPECT_EQ(capped.text.find("to=\"carol\""), std::string::npos);

    // Not even the first fits: nothing of it is shown, the caller cuts it.
    auto none = format_addressed_block({{"ann", std::string(9600, 'y'), "bob"}, {"eve", "small", "carol"}});
    EXPECT_EQ(none.whole, 0u);
    EXPECT_EQ(none.text, "<zor_messages>\n</zor_messages>\n" + std::string(TRUNCATION_NOTICE));
}
