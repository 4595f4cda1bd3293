#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/events/alarms.hpp"
#include "common/events/event_line.hpp"
#include "common/msg/spool.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::events::alarms;
using common::core::time::now_epoch_secs;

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
    auto now = now_epoch_secs();
    std::vector<PulseEntry> cache{{now - 60, "past"}, {now, "due now"}, {now + 3600, "later"}};
    write_back(alarm_file("ag"), cache);
    drain_due_into_cache(cache, "ag", alarm_file("ag"));
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 3600, "later"}}));

    auto rows = pending("ag");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.from_id, "ag");
        EXPECT_TRUE(row.body.starts_with("TIMED PULSE (target=")) << row.body;
    }
    auto line = common::events::event_line::assemble_event_line("ag", rows[0].from_id, rows[0].body, rows[0].origin);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("<EVENT type=\"alarm\" target-time=\"" + common::core::time::local_rfc3339(now - 60) + "\""));
    EXPECT_TRUE(line->ends_with(">past</EVENT>"));
}

TEST(AlarmFire, InlineFiringReturnsWhatIsStillAheadAndTheCount) {
    testsupport::TempHome home;
    auto now = now_epoch_secs();
    auto r = fire_expired_inline({{now - 60, "past"}, {now + 3600, "an hour ahead"}}, "ag");
    EXPECT_EQ(r.count(), 1u);
    EXPECT_EQ(r.remaining, (std::vector<PulseEntry>{{now + 3600, "an hour ahead"}}));
    EXPECT_EQ(r.fired, (std::vector<PulseEntry>{{now - 60, "past"}}));
    auto rows = pending("ag");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "ag");
    EXPECT_TRUE(rows[0].body.starts_with("TIMED PULSE (target=")) << rows[0].body;
    EXPECT_TRUE(rows[0].body.ends_with("): past")) << rows[0].body;

    // Nothing due: nothing fired, the list comes back in its order.
    std::vector<PulseEntry> ahead{{now + 20, "b"}, {now + 10, "a"}};
    auto none = fire_expired_inline(ahead, "ag");
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.remaining, ahead);
    EXPECT_EQ(pending("ag").size(), 1u);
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
    auto now = now_epoch_secs();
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
    auto now = now_epoch_secs();
    auto path = alarm_file("ag");
    write_back(path, {{now - 5, "fire-me"}, {now + 7200, "stay"}});
    auto cache = load_with_mtime(path).first;
    update_alarm_file(path, [&](std::vector<PulseEntry>& e) { e.push_back({now + 60, "added meanwhile"}); });

    drain_due_into_cache(cache, "ag", path);
    EXPECT_EQ(load_with_mtime(path).first,
              (std::vector<PulseEntry>{{now + 7200, "stay"}, {now + 60, "added meanwhile"}}));
    EXPECT_EQ(pending("ag").size(), 1u);
}

// A fired alarm used to leave the list and the file even when the spool
// refused it: with a broken spool the alarm was simply gone.
TEST(AlarmDrain, AlarmTheSpoolRefusedStaysUntilASpoolTakesIt) {
    testsupport::TempHome home;
    auto now = now_epoch_secs();
    auto path = alarm_file("ag");
    write_back(path, {{now - 5, "must arrive"}, {now + 7200, "later"}});
    // A file where the perch directory belongs: no spool can be opened.
    auto perch = common::core::kivery::perch_dir("ag");
    testsupport::write_file(perch, "not a directory");

    auto cache = load_with_mtime(path).first;
    drain_due_into_cache(cache, "ag", path);
    // Both stay, the refused one marked with the body it is to get.
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(load_with_mtime(path).first, cache);
    EXPECT_EQ(cache[0].message, "must arrive");
    ASSERT_TRUE(cache[0].firing);
    EXPECT_NE(cache[0].firing->find("): must arrive"), std::string::npos);
    EXPECT_EQ(cache[1], (PulseEntry{now + 7200, "later"}));

    fs::remove(perch);
    drain_due_into_cache(cache, "ag", path);
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 7200, "later"}}));
    EXPECT_EQ(load_with_mtime(path).first, cache);
    auto rows = pending("ag");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].body.find("must arrive"), std::string::npos);
}

// Two polls of one perch each fired a due alarm from their own copy before
// taking it out of the file: it was printed twice.
TEST(AlarmDrain, OfTwoCopiesOfTheListTheAlarmFiresOnce) {
    testsupport::TempHome home;
    auto now = now_epoch_secs();
    auto path = alarm_file("ag");
    write_back(path, {{now - 5, "once"}, {now + 7200, "stay"}});
    auto first = load_with_mtime(path).first;
    auto second = first;
    drain_due_into_cache(first, "ag", path);
    drain_due_into_cache(second, "ag", path);
    EXPECT_EQ(pending("ag").size(), 1u);
    const std::vector<PulseEntry> left{{now + 7200, "stay"}};
    EXPECT_EQ(first, left);
    EXPECT_EQ(second, left) << "the second copy takes the file's list";
    EXPECT_EQ(load_with_mtime(path).first, left);
}

// A poll killed while firing leaves its marks; the next drain spools a
// marked alarm only when the spool lacks its body (a kill at the rename that
// takes it out used to print it twice).
TEST(AlarmDrain, AMarkLeftByAKilledPollIsSpooledAtMostOnce) {
    struct Case {
        const char* what;
        bool spooled;  // the killed poll's spool write went through
    };
    for (const Case c : {Case{"killed before its spool write", false}, Case{"killed after it", true}}) {
        testsupport::TempHome home;
        auto now = now_epoch_secs();
        auto path = alarm_file("ag");
        const std::string body = "TIMED PULSE (target=t; fired=f): left";
        write_back(path, {{now - 5, "left", body}, {now - 5, "left", body}, {now + 7200, "stay"}});
        if (c.spooled) {
            ASSERT_TRUE(common::msg::spool::spool_message("ag", "ag", body, common::core::kivery::kivery_dir(),
                                                          common::msg::protocol::Origin::Zor));
        }
        // An agent's text of the same words is no fired alarm.
        ASSERT_TRUE(common::msg::spool::spool_message("ag", "ag", body, common::core::kivery::kivery_dir()));
        auto cache = load_with_mtime(path).first;
        drain_due_into_cache(cache, "ag", path);
        drain_due_into_cache(cache, "ag", path);
        std::size_t fired = 0;
        for (const auto& row : pending("ag"))
            fired += row.body == body && row.origin == common::msg::protocol::Origin::Zor;
        EXPECT_EQ(fired, 2u) << c.what << ": each of the two marks once";
        EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 7200, "stay"}})) << c.what;
        EXPECT_EQ(load_with_mtime(path).first, cache) << c.what;
    }
}

// A drain that finds the file not wholly legible moves it aside; what was
// legible in it is written anew even when none of it is due (the due alarm
// was in an older copy of the list) and nothing fires.
TEST(AlarmDrain, WhatWasLegibleInAFileMovedAsideStaysInTheFile) {
    testsupport::TempHome home;
    auto now = now_epoch_secs();
    auto path = alarm_file("ag");
    std::vector<PulseEntry> cache{{now - 5, "taken out since"}};
    testsupport::write_file(path, "[{\"epoch\":" + std::to_string(now + 7200) + ",\"message\":\"later\"},7]");
    testing::internal::CaptureStderr();
    drain_due_into_cache(cache, "ag", path);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("was not wholly legible"), std::string::npos) << said;
    const std::vector<PulseEntry> left{{now + 7200, "later"}};
    EXPECT_EQ(cache, left);
    EXPECT_EQ(load_with_mtime(path).first, left);
    EXPECT_TRUE(pending("ag").empty());
}

TEST(AlarmFile, AMarkIsStoredAfterTheMessageAndReadBack) {
    testsupport::TempHome home;
    auto path = alarm_file("ag");
    write_back(path, {{1700000000, "m", "TIMED PULSE (...): m"}, {1700000100, "n"}});
    EXPECT_EQ(testsupport::read_file(path),
              "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"m\",\n    \"firing\": \"TIMED PULSE (...): m\"\n  },"
              "\n  {\n    \"epoch\": 1700000100,\n    \"message\": \"n\"\n  }\n]");
    EXPECT_EQ(load_with_mtime(path).first,
              (std::vector<PulseEntry>{{1700000000, "m", "TIMED PULSE (...): m"}, {1700000100, "n"}}));
}

// An alarm file that did not parse used to be overwritten by the next write,
// losing what was still legible in it.
TEST(AlarmFileUpdate, FileNotWhollyLegibleIsMovedAsideNeverOverwritten) {
    struct Case {
        const char* name;
        std::string stored;
        bool set_aside;
        std::vector<PulseEntry> kept;  // the entries carried into the new file
    };
    const Case cases[] = {
        {"truncated", R"([{"epoch":100,"message":"a"},{"epoch":)", true, {}},
        {"not an array", R"({"epoch":100,"message":"a"})", true, {}},
        {"bad element", R"([{"epoch":100,"message":"a"},{"epoch":1.5,"message":"b"},7])", true, {{100, "a"}}},
        {"not UTF-8", "[{\"epoch\":100,\"message\":\"\xff\"}]", true, {}},
        {"empty file", "", false, {}},
        {"clean", R"([{"epoch":100,"message":"a"}])", false, {{100, "a"}}},
    };
    for (const auto& c : cases) {
        testsupport::TempHome home;
        auto path = alarm_file("ag");
        testsupport::write_file(path, c.stored);
        auto r = update_alarm_file(path, [](std::vector<PulseEntry>& e) { e.push_back({200, "new"}); });
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto expected = c.kept;
        expected.push_back({200, "new"});
        EXPECT_EQ(r->entries, expected) << c.name;
        EXPECT_EQ(load_with_mtime(path).first, expected) << c.name;
        EXPECT_EQ(r->set_aside.has_value(), c.set_aside) << c.name;
        if (r->set_aside) {
            EXPECT_EQ(r->set_aside->parent_path(), path.parent_path()) << c.name;
            EXPECT_TRUE(r->set_aside->filename().string().starts_with("ag.json.unreadable-")) << c.name;
            EXPECT_EQ(testsupport::read_file(*r->set_aside), c.stored) << c.name;
        }
    }
}

TEST(AlarmFileUpdate, TwoSetAsidesInOneSecondKeepBoth) {
    testsupport::TempHome home;
    auto path = alarm_file("ag");
    std::vector<fs::path> asides;
    for (const char* text : {"first {", "second {"}) {
        testsupport::write_file(path, text);
        auto r = update_alarm_file(path, [](std::vector<PulseEntry>&) {});
        ASSERT_TRUE(r && r->set_aside);
        asides.push_back(*r->set_aside);
    }
    EXPECT_NE(asides[0], asides[1]);
    EXPECT_EQ(testsupport::read_file(asides[0]), "first {");
    EXPECT_EQ(testsupport::read_file(asides[1]), "second {");
}

// A write that could not happen used to pass for success.
TEST(AlarmFileUpdate, NothingWrittenIsAnErrorAndTouchesNothing) {
    testsupport::TempHome home;
    auto path = alarm_file("ag");
    fs::create_directories(path / "inside");
    auto r = update_alarm_file(path, [](std::vector<PulseEntry>& e) { e.push_back({1, "x"}); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not a regular file"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_directory(path / "inside"));

    auto beneath = common::core::kivery::ver_ezud() / "blocked" / "ag.json";
    testsupport::write_file(beneath.parent_path(), "a file, not a directory");
    auto blocked = update_alarm_file(beneath, [](std::vector<PulseEntry>& e) { e.push_back({1, "x"}); });
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("Not a directory"), std::string::npos) << blocked.error();
}
