// A listener's close against a setup that takes its perch over at that very
// moment: the close's row and mark go under the perch's lock, which the setup
// holds while it registers and writes, so the new listener keeps both its row
// and its record.

#include <chrono>
#include <future>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/records.hpp"
#include "common/msg/listener.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"

using common::core::records::InfoJson;
using common::core::records::PerchState;
using common::msg::listener::PerchListener;
namespace perch_record = common::core::perch_record;

TEST(ListenerClose, ASetupThatTakesThePerchOverMeanwhileKeepsItsRowAndRecord) {
    testsupport::TempHome home;
    const auto perch = common::core::kivery::perch_dir("ann");
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto record = [&](const char* session) {
        return InfoJson::make("ann", "listen", pid, session, PerchState::Listener, std::nullopt, std::nullopt);
    };
    testsupport::write_file(common::core::kivery::info_file("ann"), common::core::records::to_json(record("A")));
    auto first = PerchListener::bind("ann");
    ASSERT_TRUE(first) << first.error();

    // The second setup as `poll --setup` makes it: the perch's lock, then
    // registering, then the record.
    std::optional<PerchListener> second;
    auto set_up_second = [&] {
        auto held = perch_record::lock_perch(perch);
        ASSERT_TRUE(held);
        auto bound = PerchListener::bind("ann");
        ASSERT_TRUE(bound) << bound.error();
        second.emplace(std::move(*bound));
        ASSERT_TRUE(perch_record::write(*held, perch, record("B")));
    };
    // It comes while the close is under way, at the first pause the close
    // makes; the close waits for it (a while, not for ever: a close that holds
    // the lock is waited for by the setup in turn).
    std::future<void> setup;
    bool started = false;
    perch_record::pause_for_testing([&](perch_record::Step) {
        if (std::exchange(started, true))
            return;
        setup = std::async(std::launch::async, set_up_second);
        setup.wait_for(std::chrono::seconds(2));
    });
    { auto closing = std::move(*first); }
    perch_record::pause_for_testing({});
    ASSERT_TRUE(started);
    setup.get();
    ASSERT_TRUE(second);

    EXPECT_EQ(testsupport::registered_address("ann", common::core::kivery::kivery_dir()),
              second->address().to_string());
    auto after = common::core::records::read_info_json(common::core::kivery::info_file("ann"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->session_id, "B");
    EXPECT_EQ(after->pid.numeric(), pid) << "the close marked the new record busy";
}
