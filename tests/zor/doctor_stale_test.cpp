// `zor doctor`: stale perches and registry rows, and what --fix cleans.
#include <algorithm>
#include <ctime>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "live/start.hpp"
#include "live/wrapper/launch.hpp"
#include "platform/socket.hpp"
#include "support/child.hpp"
#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/lifecycle_support.hpp"
#include "support/registry_probe.hpp"
#include "support/run.hpp"
#include "support/wrapper_support.hpp"
#include "zor/doctor_stale.hpp"

namespace fs = std::filesystem;
using common::core::records::InfoJson;
using common::core::records::PerchState;
using common::core::records::PidValue;
using lifecycle_test::spooled;
using testsupport::read_file;
using testsupport::write_file;
using zor::doctor::DiagRow;
using zor::doctor::DiagStatus;

namespace {

// The input to plant. Its defaults describe a Live perch that has its ready file.
struct Perch {
    std::string id;
    PerchState state = PerchState::Live;
    PidValue pid;
    // A record of an older writer: this wall-time text and no UTC instant.
    std::optional<std::string> started{};
    // Whether plant writes the ready file; a perch without it is the "dormant" case below.
    bool ready = true;
};

// Builds the record with a placeholder pid of 1 and then sets the perch's own pid. When started is
// given, started_utc is reset so the record carries only the wall-time text. The ready file is
// written only if p.ready.
void plant(const Perch& p) {
    auto info = InfoJson::make(p.id, "listen", 1, "", p.state, std::nullopt, std::nullopt);
    info.pid = p.pid;
    if (p.started) {
        info.started = *p.started;
        info.started_utc.reset();
    }
    write_file(common::core::kivery::info_file(p.id), common::core::records::to_json(info));
    if (p.ready)
        write_file(common::core::kivery::ready_file(p.id), "");
}

// The rows after the summary, in a fixed order (the listing's is the file system's).
std::vector<DiagRow> sorted_tail(std::vector<DiagRow> rows) {
    // The summary row is always the first, so it is dropped before the rest is sorted by detail.
    rows.erase(rows.begin());
    std::sort(rows.begin(), rows.end(), [](const DiagRow& a, const DiagRow& b) { return a.detail < b.detail; });
    return rows;
}


}  // namespace

TEST(DoctorPerches, EachPerchStateGivesItsRowAndFixSoftStopsOnlyTheStale) {
    testsupport::TempHome h;
    // "running" stays alive for the whole test; "ended" is stopped, so its pid names a process
    // that is gone.
    testsupport::SleepingChild running, ended;
    ended.end();
    const auto dead = ended.pid();
    const PidValue alive = PidValue::Numeric(running.pid());
    const PidValue gone = PidValue::Numeric(dead);

    struct Case {
        Perch perch;
        zor::doctor_stale::PerchVerdict verdict;
        bool ready_after_fix;
    };
    using V = zor::doctor_stale::PerchVerdict;
    // Each case holds a perch, its expected verdict, and whether its ready file should survive
    // --fix. Only the Stale ones lose it. "dormant" has no ready file from the start, and its
    // verdict is Offline.
    const std::vector<Case> cases = {
        {{"live", PerchState::Live, alive}, V::Live, true},
        {{"dead", PerchState::Live, gone}, V::Stale, false},
        // The pid runs, but started long after the record: someone else's now.
        {{"recycled", PerchState::Listener, alive, "2020-01-01 00:00:00 PT"}, V::Stale, false},
        {{"busy", PerchState::Listener, PidValue::Marker("BUSY")}, V::Live, true},
        // Its record says BUSY; the wrapper pid file names a dead wrapper.
        {{"p-psyche", PerchState::Psyche, PidValue::Marker("BUSY")}, V::Stale, false},
        {{"dormant", PerchState::Live, gone, std::nullopt, false}, V::Offline, false},
    };
    for (const auto& c : cases)
        plant(c.perch);
    // The wrapper pid file of "p", the Self of "p-psyche", names the dead pid.
    write_file(*live::start::psyche_wrapper_pid_file("p"), std::to_string(dead));
    // "broken" gets a ready file and a record with nothing but an id; it is judged Unreadable.
    write_file(common::core::kivery::ready_file("broken"), "");
    write_file(common::core::kivery::info_file("broken"), R"({"zor_id":"broken"})");
    const auto kivery = common::core::kivery::kivery_dir();
    // Messages go to stale perches and to a live one, to check later that --fix keeps every queued
    // message.
    for (const char* id : {"dead", "p-psyche", "live"})
        ASSERT_TRUE(common::msg::spool::spool_message(id, "bob", std::string("for ") + id, kivery));

    for (const auto& c : cases)
        EXPECT_EQ(zor::doctor_stale::judge_perch(c.perch.id).verdict, c.verdict) << c.perch.id;
    EXPECT_EQ(zor::doctor_stale::judge_perch("broken").verdict, V::Unreadable);

    const std::string gone_text = "pid " + std::to_string(dead) + " gone";
    // Already in the order sorted_tail produces: "perch broken" sorts before "stale perch ...",
    // and dead < p-psyche < recycled. "recycled" is reported as gone with the pid of the running
    // child, since that process is not the one its record names.
    const std::vector<DiagRow> warnings = {
        {"perches", "perch broken: unreadable record (" +
                        common::core::records::read_info_json(common::core::kivery::info_file("broken")).error() +
                        "); left as it is",
         DiagStatus::Warn},
        {"perches", "stale perch dead: " + gone_text, DiagStatus::Warn},
        {"perches", "stale perch p-psyche: " + gone_text, DiagStatus::Warn},
        {"perches", "stale perch recycled: pid " + std::to_string(running.pid()) + " gone", DiagStatus::Warn},
    };
    auto look = zor::doctor_stale::check_perches(false);
    ASSERT_FALSE(look.empty());
    // 2 live ("live", "busy") and 3 stale ("dead", "p-psyche", "recycled"). Offline "dormant" and
    // unreadable "broken" count in neither.
    EXPECT_EQ(look[0], (DiagRow{"perches", "2 live, 3 stale", DiagStatus::Pass}));
    EXPECT_EQ(sorted_tail(look), warnings);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(common::core::kivery::ready_file(c.perch.id)), c.perch.ready) << "a look changes nothing";

    auto fix = zor::doctor_stale::check_perches(true);
    // --fix repeats the warnings and adds one soft-stop Pass row for each stale perch. The list is
    // sorted again because "soft-stopped ..." falls between "perch broken" and "stale perch ...".
    std::vector<DiagRow> expected = warnings;
    for (const char* id : {"dead", "p-psyche", "recycled"})
        expected.push_back({"perches", std::string("soft-stopped stale perch ") + id +
                                           " (record and queued messages kept)",
                            DiagStatus::Pass});
    std::sort(expected.begin(), expected.end(), [](const DiagRow& a, const DiagRow& b) { return a.detail < b.detail; });
    EXPECT_EQ(sorted_tail(fix), expected);
    // Only the stale perches lose ready, and every record stays.
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(common::core::kivery::ready_file(c.perch.id)), c.ready_after_fix) << c.perch.id;
        EXPECT_TRUE(fs::exists(common::core::kivery::info_file(c.perch.id))) << c.perch.id;
    }
    EXPECT_TRUE(fs::exists(common::core::kivery::ready_file("broken"))) << "an unreadable record is left alone";
    // Soft stopping sends no signal: the running child is still alive, even though "recycled"
    // names its pid.
    EXPECT_TRUE(running.running()) << "nothing is signalled";
    for (const char* id : {"dead", "p-psyche", "live"})
        EXPECT_EQ(spooled(id), std::vector<std::string>{std::string("for ") + id}) << id;

    // Once soft-stopped, the former stale perches are no longer counted; the 2 live ones still
    // are.
    auto again = zor::doctor_stale::check_perches(true);
    EXPECT_EQ(again[0], (DiagRow{"perches", "2 live, 0 stale", DiagStatus::Pass}));
    EXPECT_EQ(again.size(), 2u) << "only the unreadable record is left to report";
}

// A perch left with `ready` and no record it can read, by a write cut short
// (a full disk): nothing tells whose it is, so while nothing runs for it
// --fix clears it, keeping the torn record aside for the next setup to start
// afresh. A record that is JSON (a newer build's, maybe), and a torn one that
// a registered listener still answers for, are left as they are.
TEST(DoctorPerches, ReadyWithoutARecordIsClearedWhileNothingRunsForIt) {
    testsupport::TempHome h;
    namespace kivery = common::core::kivery;
    // A non-empty why means --fix clears the perch, and it is the reason quoted in the warning. An
    // empty one means the perch is left as it is.
    struct Case {
        std::string id;
        std::optional<std::string> record;
        std::string why;  // empty: left as it is
    };
    // "none" has no record, "empty" has zero bytes and "cut" is truncated JSON, so all three are
    // cleared. "newer" is valid JSON and "heard" has a listener answering for it, so both are
    // left.
    const std::vector<Case> cases = {
        {"none", std::nullopt, "no info.json"},
        {"empty", "", "info.json is empty"},
        {"cut", R"({"zor_id":"cut","mo)", "info.json is not JSON"},
        {"newer", R"({"zor_id":"newer","mode":7})", ""},
        {"heard", "", ""},
    };
    for (const auto& c : cases) {
        // Made here because "none" writes no info.json that would create the directory.
        fs::create_directories(kivery::perch_dir(c.id));
        if (c.record)
            write_file(kivery::info_file(c.id), *c.record);
        write_file(kivery::ready_file(c.id), "");
    }
    // The listener stays open and accepting, so "heard"'s registry row points at something that
    // answers.
    auto listening = platform::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(listening);
    ASSERT_TRUE(common::msg::registry::register_agent("heard", *listening->local_addr(), kivery::kivery_dir()));

    std::vector<DiagRow> left, warnings;
    for (const auto& c : cases) {
        // Left-alone perches report the read error. Clearable ones report the reason and offer
        // --fix.
        auto& rows = c.why.empty() ? left : warnings;
        rows.push_back({"perches",
                        c.why.empty() ? "perch " + c.id + ": unreadable record (" +
                                            common::core::records::read_info_json(kivery::info_file(c.id)).error() +
                                            "); left as it is"
                                      : "perch " + c.id + ": ready but no readable record (" + c.why +
                                            ") (run --fix to clear it)",
                        DiagStatus::Warn});
    }
    std::vector<DiagRow> expected = left;
    expected.insert(expected.end(), warnings.begin(), warnings.end());
    std::sort(expected.begin(), expected.end(), [](const DiagRow& a, const DiagRow& b) { return a.detail < b.detail; });
    auto look = zor::doctor_stale::check_perches(false);
    // The three clearable perches count as stale; "newer" and "heard" count in neither.
    EXPECT_EQ(look[0], (DiagRow{"perches", "0 live, 3 stale", DiagStatus::Pass}));
    EXPECT_EQ(sorted_tail(look), expected);
    for (const auto& c : cases)
        EXPECT_TRUE(fs::exists(kivery::ready_file(c.id))) << "a look changes nothing";

    auto fix = zor::doctor_stale::check_perches(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // After --fix, ready remains only where why is empty.
        EXPECT_EQ(fs::exists(kivery::ready_file(c.id)), c.why.empty());
        // Set-aside records are named with the "info.json.unreadable-" prefix.
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(kivery::perch_dir(c.id)))
            if (e.path().filename().string().starts_with("info.json.unreadable-"))
                aside.push_back(e.path());
        // Left-alone perches, and "none" with no record to move, get no set-aside file and keep
        // info.json exactly as it was (absent for "none"). "none" is still cleared, with a row
        // that names no moved path.
        if (c.why.empty() || !c.record) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(read_file(kivery::info_file(c.id)), c.record);
            if (!c.why.empty())
                EXPECT_NE(std::find(fix.begin(), fix.end(), DiagRow{"perches", "cleared perch none: ready removed",
                                                                     DiagStatus::Pass}),
                          fix.end());
            continue;
        }
        // "empty" and "cut" each get exactly one set-aside copy holding the torn bytes, and their
        // info.json is gone.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), c.record);
        EXPECT_FALSE(fs::exists(kivery::info_file(c.id)));
        EXPECT_NE(std::find(fix.begin(), fix.end(),
                            DiagRow{"perches",
                                    "cleared perch " + c.id + ": ready removed, its record moved to " + aside[0].string(),
                                    DiagStatus::Pass}),
                  fix.end());
    }
    // Nothing stale remains, but the two left-alone perches are reported again on every run.
    auto again = zor::doctor_stale::check_perches(true);
    EXPECT_EQ(again[0], (DiagRow{"perches", "0 live, 0 stale", DiagStatus::Pass}));
    std::sort(left.begin(), left.end(), [](const DiagRow& a, const DiagRow& b) { return a.detail < b.detail; });
    EXPECT_EQ(sorted_tail(again), left);
}

// The perches of a Self whose wrapper runs are that wrapper's, whatever their
// records read: clearing Self's `ready` would end its Psyche as an orphan's.
TEST(DoctorPerches, TornRecordsOfARunningWrapperArePerchesLeftAsTheyAre) {
    testsupport::TempHome h;
    // The fake answers the call that carries "--session-id" with "ready", which lets "live start"
    // succeed.
    testsupport::FakeClaude fake(h.root());
    fake.script({{.match_args = {"--session-id"}, .out = "ready"}});
    // Stops the "torn" wrapper when the test ends, whatever it asserts.
    wrapper_test::StopOnExit stop_guard{"torn"};
    ASSERT_EQ(testsupport::run_zor({"live", "start", "torn", "--period", "600"}).exit_code, 0);
    ASSERT_TRUE(live::wrapper::launch::running_wrapper("torn"));
    for (const char* id : {"torn", "torn-psyche"}) {
        // Empties the records of both Self and its Psyche while the wrapper runs.
        write_file(common::core::kivery::info_file(id), "");
        EXPECT_EQ(zor::doctor_stale::judge_perch(id).verdict, zor::doctor_stale::PerchVerdict::Unreadable) << id;
    }
    (void)zor::doctor_stale::check_perches(true);
    // Both ready files survive --fix because their wrapper is running.
    for (const char* id : {"torn", "torn-psyche"})
        EXPECT_TRUE(fs::exists(common::core::kivery::ready_file(id))) << id;
    EXPECT_TRUE(live::wrapper::launch::running_wrapper("torn"));
}

TEST(DoctorRegistry, RowsOfDeadOrSilentListenersAreStaleAndFixDeletesOnlyThem) {
    testsupport::TempHome h;
    const auto kivery = common::core::kivery::kivery_dir();
    // With no registry file, even --fix reports empty counts.
    EXPECT_EQ(zor::doctor_stale::check_registry(true),
              (std::vector<DiagRow>{{"registry", "0 live, 0 stale", DiagStatus::Pass}}));
    EXPECT_FALSE(fs::exists(kivery / ".registry")) << "a look creates no registry";

    auto listening = platform::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(listening);
    const auto live_addr = *listening->local_addr();
    // A port nothing listens on any more.
    auto closed = platform::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(closed);
    const auto silent_addr = *closed->local_addr();
    closed->close();
    testsupport::SleepingChild ended;
    ended.end();

    // "live" points at an accepting listener and "silent" at the closed port.
    ASSERT_TRUE(common::msg::registry::register_agent("live", live_addr, kivery));
    ASSERT_TRUE(common::msg::registry::register_agent("silent", silent_addr, kivery));
    {
        auto db = common::msg::registry::open_registry(kivery);
        ASSERT_TRUE(db);
        // "dead" is inserted by hand with the reachable address and the ended pid, so it is stale
        // by its pid alone.
        ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('dead', '" + live_addr.to_string() + "', " +
                             std::to_string(ended.pid()) + ", '" + common::core::time::format_timestamp() + "')"));
    }

    const std::vector<DiagRow> warnings = {
        {"registry", "stale registry row dead -> " + live_addr.to_string(), DiagStatus::Warn},
        {"registry", "stale registry row silent -> " + silent_addr.to_string(), DiagStatus::Warn},
    };
    auto look = zor::doctor_stale::check_registry(false);
    EXPECT_EQ(look[0], (DiagRow{"registry", "1 live, 2 stale", DiagStatus::Pass}));
    EXPECT_EQ(sorted_tail(look), warnings);
    // The look reports "dead" but keeps its row.
    EXPECT_TRUE(testsupport::registered_address("dead", kivery));

    auto fix = zor::doctor_stale::check_registry(true);
    auto expected = warnings;
    expected.push_back({"registry", "deleted stale registry row dead -> " + live_addr.to_string(), DiagStatus::Pass});
    expected.push_back(
        {"registry", "deleted stale registry row silent -> " + silent_addr.to_string(), DiagStatus::Pass});
    std::sort(expected.begin(), expected.end(), [](const DiagRow& a, const DiagRow& b) { return a.detail < b.detail; });
    EXPECT_EQ(sorted_tail(fix), expected);
    // --fix deletes only the two stale rows; "live" keeps its address.
    EXPECT_FALSE(testsupport::registered_address("dead", kivery));
    EXPECT_FALSE(testsupport::registered_address("silent", kivery));
    EXPECT_EQ(testsupport::registered_address("live", kivery), live_addr.to_string());
}

// A registry overwritten with junk stayed, "unreadable", through --fix, and
// no listener of the user could register until someone deleted it by hand.
TEST(DoctorRegistry, UnreadableRegistryIsReportedAndFixMovesItAside) {
    testsupport::TempHome h;
    const auto kivery = common::core::kivery::kivery_dir();
    // 4096 bytes of 'j' can't be read as an SQLite database.
    const std::string junk(4096, 'j');
    write_file(kivery / ".registry", junk);
    // SQLite's result code 26 is SQLITE_NOTADB.
    const std::string why = "unreadable: file is not a database (code 26)";
    EXPECT_EQ(zor::doctor_stale::check_registry(false),
              (std::vector<DiagRow>{{"registry", why + " (run --fix to move it aside and start a fresh one)",
                                     DiagStatus::Warn}}));
    EXPECT_EQ(testsupport::read_file(kivery / ".registry"), junk) << "a look changes nothing";

    auto fix = zor::doctor_stale::check_registry(true);
    // A fresh registry's summary, the warning without its --fix hint, and the move report.
    ASSERT_EQ(fix.size(), 3u);
    EXPECT_EQ(fix[0], (DiagRow{"registry", "0 live, 0 stale", DiagStatus::Pass}));
    EXPECT_EQ(fix[1], (DiagRow{"registry", why, DiagStatus::Warn}));
    const std::string moved = "moved the registry to " + (kivery / ".registry.unreadable-").string();
    ASSERT_TRUE(fix[2].detail.starts_with(moved)) << fix[2].detail;
    EXPECT_TRUE(fix[2].detail.ends_with(" and started a fresh one")) << fix[2].detail;
    EXPECT_EQ(fix[2].status, DiagStatus::Pass);
    // The set-aside path lies between the "moved the registry to " prefix and the " and started a
    // fresh one" suffix.
    const fs::path aside = fix[2].detail.substr(std::string("moved the registry to ").size(),
                                                fix[2].detail.size() - std::string("moved the registry to ").size() -
                                                    std::string(" and started a fresh one").size());
    EXPECT_EQ(testsupport::read_file(aside), junk);
    // The fresh registry reads as empty and needs no more fixing.
    EXPECT_EQ(zor::doctor_stale::check_registry(true),
              (std::vector<DiagRow>{{"registry", "0 live, 0 stale", DiagStatus::Pass}}));
}

// Records and rows written under one TZ, judged under another east of it,
// where reading the writer's wall time as local comes out hours early and a
// live process looks younger than its record.
TEST(DoctorZones, LiveListenersAndPsychesStayWhateverZoneWroteTheirRecords) {
    testsupport::TempHome h;
    testsupport::SleepingChild running, later;
    const auto kivery = common::core::kivery::kivery_dir();
    auto listening = platform::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(listening);
    const PidValue alive = PidValue::Numeric(running.pid());
    {
        // Every record and row below is written while the zone is UTC.
        testsupport::TzGuard tz("UTC0");
        const std::string wall_only = common::core::time::format_timestamp();
        // "kept-utc" has a UTC instant; "wall-only" and "q-psyche" carry only UTC wall-time text.
        plant({"kept-utc", PerchState::Listener, alive});
        plant({"wall-only", PerchState::Listener, alive, wall_only});
        plant({"q-psyche", PerchState::Psyche, alive, wall_only});
        // A pid taken by a process that started an hour after the record.
        auto reused = InfoJson::make("reused", "listen", later.pid(), "", PerchState::Listener, std::nullopt,
                                     std::nullopt);
        // The record starts an hour before now, but "later" started after it, so the pid counts as
        // reused.
        common::core::records::set_started(reused, std::time(nullptr) - 3600);
        write_file(common::core::kivery::info_file("reused"), common::core::records::to_json(reused));
        write_file(common::core::kivery::ready_file("reused"), "");
        ASSERT_TRUE(common::msg::registry::register_agent("reg", *listening->local_addr(), kivery));
    }
    // Tokyo is 9 hours ahead of UTC, so reading the UTC wall text as local time would put the
    // record 9 hours off.
    testsupport::TzGuard tz("Asia/Tokyo");
    using V = zor::doctor_stale::PerchVerdict;
    for (const char* id : {"kept-utc", "wall-only", "q-psyche"})
        EXPECT_EQ(zor::doctor_stale::judge_perch(id).verdict, V::Live) << id;
    EXPECT_EQ(zor::doctor_stale::judge_perch("reused").verdict, V::Stale);

    auto perches = zor::doctor_stale::check_perches(true);
    // The three kept ones are live; only "reused" is stale, and only it loses ready.
    EXPECT_EQ(perches[0], (DiagRow{"perches", "3 live, 1 stale", DiagStatus::Pass}));
    for (const char* id : {"kept-utc", "wall-only", "q-psyche"})
        EXPECT_TRUE(fs::exists(common::core::kivery::ready_file(id))) << id;
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("reused")));

    // The row registered under UTC stays live under Tokyo, and --fix keeps its address.
    EXPECT_EQ(zor::doctor_stale::check_registry(true),
              (std::vector<DiagRow>{{"registry", "1 live, 0 stale", DiagStatus::Pass}}));
    EXPECT_EQ(testsupport::registered_address("reg", kivery), listening->local_addr()->to_string());
    EXPECT_TRUE(running.running());
    EXPECT_TRUE(later.running());
}

TEST(DoctorBinary, FixReportsAndCleansAStalePerchAndKeepsItsMessages) {
    testsupport::TempHome h;
    testsupport::SleepingChild ended;
    ended.end();
    plant({"gone", PerchState::Live, PidValue::Numeric(ended.pid())});
    const auto kivery = common::core::kivery::kivery_dir();
    ASSERT_TRUE(common::msg::spool::spool_message("gone", "bob", "still here", kivery));
    // The exact warning line. The finds below need it right after its summary line in the look,
    // and right before the soft-stop line after --fix.
    const std::string warning = "WARN perches: stale perch gone: pid " + std::to_string(ended.pid()) + " gone\n";

    auto look = testsupport::run_zor({"doctor"});
    EXPECT_EQ(look.exit_code, 0) << look.err;
    EXPECT_NE(look.out.find("PASS perches: 0 live, 1 stale\n" + warning), std::string::npos) << look.out;
    EXPECT_NE(look.out.find("PASS registry: 0 live, 0 stale\n"), std::string::npos) << look.out;
    // Plain doctor leaves the ready file in place.
    EXPECT_TRUE(fs::exists(common::core::kivery::ready_file("gone")));

    auto fix = testsupport::run_zor({"doctor", "--fix"});
    EXPECT_EQ(fix.exit_code, 0) << fix.err;
    EXPECT_NE(fix.out.find(warning + "PASS perches: soft-stopped stale perch gone (record and queued messages kept)\n"),
              std::string::npos)
        << fix.out;
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("gone")));
    // The soft stop keeps the queued message.
    EXPECT_EQ(spooled("gone"), std::vector<std::string>{"still here"});
}
