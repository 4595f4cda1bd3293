// Another agent's working-perch notice is acknowledged but never printed by a
// poll (the hooks show it as an informational message instead); it does not
// count as the delivery that ends a --once poll.

#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

TEST(PollNotice, AnotherAgentsWorkingPerchNoticeIsTakenButNotPrinted) {
    testsupport::TempHome home;
    for (const char* body : {"[WORKING_PERCH_NOTICE] Your perch is rx-w1.", "plain words"}) {
        auto sent = testsupport::run_zor({"send", "rx", "bob"}, testsupport::RunOptions{body});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_TRUE(sent.err.starts_with("QUEUED: rx")) << sent.err;
    }
    testsupport::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    auto polled = testsupport::run_zor({"poll", "rx", "--once", "--timeout", "500"}, o);
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"bob\">plain words</EVENT>\n");
    EXPECT_EQ(common::msg::spool::pending_count("rx", common::core::kivery::kivery_dir()), 0);
}
