// The message block of the hooks: how many messages a capped block holds whole.

#include <gtest/gtest.h>

#include "common/events/hook_output.hpp"

using common::events::hook_output::format_zor_messages_block;

TEST(ZorMessagesBlock, CountsTheMessagesACutBlockStillHoldsWhole) {
    EXPECT_EQ(format_zor_messages_block({}).whole, 0u);
    auto two = format_zor_messages_block({{"a", "one"}, {"b-psyche", "two"}});
    EXPECT_EQ(two.whole, 2u);

    std::string big(6000, 'x');
    auto cut = format_zor_messages_block({{"a", "short"}, {"b", big}, {"c", big}});
    EXPECT_TRUE(cut.text.ends_with(common::events::hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(cut.whole, 2u);  // the cut falls in the third element
    EXPECT_EQ(format_zor_messages_block({{"a", big}, {"b", big}}).whole, 1u);
    // Only the closing tag and banner are cut: every element is still whole.
    auto tail_cut = format_zor_messages_block({{"a", std::string(9400, 'x')}});
    EXPECT_TRUE(tail_cut.text.ends_with(common::events::hook_output::TRUNCATION_NOTICE));
    EXPECT_EQ(tail_cut.whole, 1u);
    EXPECT_EQ(format_zor_messages_block({{"a", std::string(9600, 'y')}}).whole, 0u);
}
