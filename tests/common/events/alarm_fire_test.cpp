#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/events/alarms.hpp"
#include "common/events/event_line.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::events::alarms;

namespace {

std::vector<common::msg::spool::SpoolRow> pending(const std::string& id) {
    auto rows = common::msg::spool::peek_all(id, common::core::kivery::kivery_dir());
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<common::msg::spool::SpoolRow>{};
}

fs::path alarm_file(const std::string& id) { return common::core::kivery::pulse_dir() / (id + ".json"); }

}  // namespace

TEST(AlarmFire, DueAlarmsReachTheOwnSpoolAsAlarmEvents) {
    testsupport::TempHome home;
    auto now = now_secs();
    auto [left, fired] = fire_expired_inline({{now - 60, "past"}, {now, "due now"}, {now + 3600, "later"}}, "ag");
    EXPECT_EQ(fired, 2u);
    EXPECT_EQ(left, (std::vector<PulseEntry>{{now + 3600, "later"}}));

    auto rows = pending("ag");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.from_id, "ag");
        EXPECT_TRUE(row.body.starts_with("TIMED PULSE (target=")) << row.body;
    }
    auto line = common::events::event_line::assemble_event_line("ag", rows[0].from_id, rows[0].body);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("<EVENT type=\"alarm\" target-time=\"" + common::core::time::local_rfc3339(now - 60) + "\""));
    EXPECT_TRUE(line->ends_with(">past</EVENT>"));
}

TEST(AlarmDrain, EmptyListTouchesNothing) {
    testsupport::TempHome home;
    std::vector<PulseEntry> cache;
    drain_due_into_cache(cache, "ag", alarm_file("ag"));
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(fs::exists(alarm_file("ag")));
}

TEST(AlarmDrain, FiresDueAndRewritesFile) {
    testsupport::TempHome home;
    auto now = now_secs();
    auto path = alarm_file("ag");
    write_back(path, {{now - 5, "fire-me"}, {now + 7200, "stay"}});
    auto cache = load_with_mtime(path).first;
    drain_due_into_cache(cache, "ag", path);
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 7200, "stay"}}));
    auto text = *testsupport::read_file(path);
    EXPECT_NE(text.find("stay"), std::string::npos);
    EXPECT_EQ(text.find("fire-me"), std::string::npos);
    EXPECT_EQ(pending("ag").size(), 1u);

    // Nothing due: neither the list nor the file changes.
    auto before = fs::last_write_time(path);
    drain_due_into_cache(cache, "ag", path);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_EQ(pending("ag").size(), 1u);
}

// The drain used to write its own copy back whole, losing an alarm that
// another process added after that copy was loaded.
TEST(AlarmDrain, KeepsAlarmsAddedSinceTheCacheWasLoaded) {
    testsupport::TempHome home;
    auto now = now_secs();
    auto path = alarm_file("ag");
    write_back(path, {{now - 5, "fire-me"}, {now + 7200, "stay"}});
    auto cache = load_with_mtime(path).first;
    update_alarm_file(path, [&](std::vector<PulseEntry>& e) { e.push_back({now + 60, "added meanwhile"}); });

    drain_due_into_cache(cache, "ag", path);
    EXPECT_EQ(load_with_mtime(path).first,
              (std::vector<PulseEntry>{{now + 7200, "stay"}, {now + 60, "added meanwhile"}}));
    EXPECT_EQ(pending("ag").size(), 1u);
}
