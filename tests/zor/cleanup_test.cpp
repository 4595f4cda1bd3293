// `zor cleanup-session`: which perches of a session are ended, and how.
#include <algorithm>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/cleanup.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;
using testsupport::run_zor;
using testsupport::SleepingChild;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

constexpr const char* SESSION = "11111111-2222-3333-4444-555555555555";

// A perch with its record, ready marker, message markers and an inbox.
fs::path make_perch(const std::string& id, PerchState state, std::uint32_t pid, const std::string& session) {
    fs::path dir = common::core::kivery::perch_dir(id);
    fs::create_directories(dir / "inbox");
    auto info = common::core::records::InfoJson::make(id, "listen", pid, session, state, std::nullopt, std::nullopt);
    write_file(dir / "info.json", common::core::records::to_json(info));
    for (const char* f : {"ready", ".has-messages", "poison", "inbox/a.msg", "inbox/keep.txt", "spool.db"})
        write_file(dir / f, "");
    return dir;
}

bool soft_stopped(const fs::path& dir) {
    return fs::exists(dir / "info.json") && fs::exists(dir / "spool.db") && fs::exists(dir / "inbox" / "keep.txt") &&
           !fs::exists(dir / "ready") && !fs::exists(dir / ".has-messages") && !fs::exists(dir / "poison") &&
           !fs::exists(dir / "inbox" / "a.msg");
}

bool untouched(const fs::path& dir) { return fs::exists(dir / "ready") && fs::exists(dir / "inbox" / "a.msg"); }

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    if (start < text.size())
        out.push_back(text.substr(start));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(CleanupSession, StatusLineIsCyanWithACross) {
    EXPECT_EQ(zor::cleanup::status_line("alpha"), "\x1b[36m\xE2\x9C\x96 CLEANED:alpha (session cleanup)\x1b[0m\n");
}

TEST(CleanupSession, EndsEachKindOfPerchOfTheSessionOnly) {
    TempHome h;
    SleepingChild live_proc("claude"), psyche_proc, other_proc, dead_proc;
    dead_proc.end();
    fs::path live = make_perch("alpha", PerchState::Live, live_proc.pid(), SESSION);
    fs::path listener = make_perch("beta", PerchState::Listener, dead_proc.pid(), SESSION);
    fs::path working = make_perch("alpha-w1", PerchState::Working, dead_proc.pid(), SESSION);
    fs::path psyche = make_perch("alpha-psyche", PerchState::Psyche, psyche_proc.pid(), SESSION);
    fs::path other = make_perch("gamma", PerchState::Live, other_proc.pid(), "another-session");
    // A record that names the session but does not parse: removed, nothing killed.
    fs::create_directories(common::core::kivery::perch_dir("broken"));
    write_file(common::core::kivery::info_file("broken"), std::string("{\"session_id\":\"") + SESSION + "\",\"pid\":" +
                                                         std::to_string(other_proc.pid()) + "}");
    write_file(common::core::kivery::kivery_dir() / ".session-cache", "{}");

    auto r = run_zor({"cleanup-session", SESSION});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(zor::cleanup::status_line("alpha") + zor::cleanup::status_line("beta") +
                                                zor::cleanup::status_line("alpha-w1") +
                                                zor::cleanup::status_line("broken")))
        << r.err;

    EXPECT_TRUE(live_proc.ended_by(SIGKILL, std::chrono::seconds(20)));
    EXPECT_TRUE(soft_stopped(live));
    EXPECT_TRUE(soft_stopped(listener));
    EXPECT_FALSE(fs::exists(working));
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("broken")));
    EXPECT_TRUE(untouched(psyche));
    EXPECT_TRUE(psyche_proc.running());
    EXPECT_TRUE(untouched(other));
    EXPECT_TRUE(other_proc.running());
    EXPECT_FALSE(fs::exists(common::core::kivery::kivery_dir() / ".session-cache"));

    // A soft-stopped perch keeps its record and is found again.
    auto again = run_zor({"cleanup-session", SESSION});
    EXPECT_EQ(sorted_lines(again.err),
              sorted_lines(zor::cleanup::status_line("alpha") + zor::cleanup::status_line("beta")));
}

TEST(CleanupSession, SessionComesFromTheArgumentThenTheEnvironment) {
    TempHome h;
    make_perch("envsess", PerchState::Listener, 999999999u, "from-env");
    make_perch("nosess", PerchState::Listener, 999999999u, "");

    h.env().unset("ZOR_SESSION_ID");
    write_file(common::core::kivery::kivery_dir() / ".session-cache", "{}");
    auto none = run_zor({"cleanup-session"});  // a token of this run: matches nothing
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.err, "");
    EXPECT_FALSE(fs::exists(common::core::kivery::kivery_dir() / ".session-cache"));  // removed on every run

    h.env().set("ZOR_SESSION_ID", "from-env");
    EXPECT_EQ(run_zor({"cleanup-session"}).err, zor::cleanup::status_line("envsess"));
    EXPECT_EQ(run_zor({"cleanup-session", "other"}).err, "");  // the argument wins
    // An empty id, from the environment or the argument, is no session: the
    // perch whose record has none stays.
    h.env().set("ZOR_SESSION_ID", "");
    EXPECT_EQ(run_zor({"cleanup-session"}).err, "");
    EXPECT_EQ(run_zor({"cleanup-session", ""}).err, "");
    EXPECT_TRUE(untouched(common::core::kivery::perch_dir("nosess")));
}

// After a crash the recorded pid may belong to a process that started later:
// it is not the recorded one and survives; its perch is still dealt with.
TEST(CleanupSession, SparesAProcessThatStartedAfterItsRecord) {
    TempHome h;
    SleepingChild later;
    fs::path dir = make_perch("reused", PerchState::Live, later.pid(), SESSION);
    auto info = common::core::records::InfoJson::make("reused", "listen", later.pid(), SESSION, PerchState::Live,
                                                    std::nullopt, std::nullopt);
    common::core::records::set_started(info, std::time(nullptr) - 3600);
    write_file(dir / "info.json", common::core::records::to_json(info));

    auto r = run_zor({"cleanup-session", SESSION});
    EXPECT_EQ(r.err, "WARNING: pid " + std::to_string(later.pid()) +
                         " in the record of reused is held by another process now; not killed\n" +
                         zor::cleanup::status_line("reused"));
    EXPECT_TRUE(soft_stopped(dir));
    EXPECT_TRUE(later.running());
}

// Only the session's own processes are ended: the coding-agent CLI, a poll or
// a wrapper. The shell a record of `live start` names, and (as root) another
// user's process, are spared with the warning line whatever their record says.
TEST(CleanupSession, SparesAProcessThatIsNotTheSessionsOwn) {
    TempHome h;
    SleepingChild shell("bash");
    std::optional<SleepingChild> theirs;
    if (struct passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr)
        theirs.emplace("claude", nobody);
    fs::path shell_perch = make_perch("sheller", PerchState::Live, shell.pid(), SESSION);
    std::string want = "WARNING: pid " + std::to_string(shell.pid()) +
                       " in the record of sheller is neither the coding-agent CLI nor a poll or wrapper of zor; not "
                       "killed\n" +
                       zor::cleanup::status_line("sheller");
    if (theirs) {
        make_perch("theirs", PerchState::Capsule, theirs->pid(), SESSION);
        want += "WARNING: pid " + std::to_string(theirs->pid()) + " in the record of theirs is not ours to signal; not "
                "killed\n" + zor::cleanup::status_line("theirs");
    }
    auto r = run_zor({"cleanup-session", SESSION});
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(want));
    EXPECT_TRUE(soft_stopped(shell_perch));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(shell.running());
    if (theirs) {
        EXPECT_TRUE(theirs->running());
    }
}

// A record's time ahead of the clock is forged or broken: it proves no
// process, so the one it names is spared with the warning line.
TEST(CleanupSession, ARecordTimeAheadOfNowProvesNoProcess) {
    TempHome h;
    const std::time_t now = std::time(nullptr);
    struct Case {
        const char* what;
        std::optional<std::string> utc;
        std::string started;
    };
    std::string pt_day_ahead, pst_hour_ahead;
    {
        testsupport::TzGuard tz("UTC0");
        pt_day_ahead = common::core::time::format_timestamp_at(now + 86400);
    }
    {
        testsupport::TzGuard tz("<-08>8");
        pst_hour_ahead = common::core::time::format_timestamp_at(now + 3600);
    }
    const Case cases[] = {
        {"instant an hour ahead, empty text", common::core::time::iso_utc(now + 3600), ""},
        {"instant an hour ahead, garbage text", common::core::time::iso_utc(now + 3600), "garbage"},
        {"instant a day ahead within the text's span", common::core::time::iso_utc(now + 86400), pt_day_ahead},
        {"PST text an hour ahead", std::nullopt, pst_hour_ahead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SleepingChild proc;
        fs::path dir = make_perch("forged", PerchState::Live, proc.pid(), SESSION);
        auto info = common::core::records::InfoJson::make("forged", "listen", proc.pid(), SESSION, PerchState::Live,
                                                        std::nullopt, std::nullopt);
        info.started_utc = c.utc;
        info.started = c.started;
        write_file(dir / "info.json", common::core::records::to_json(info));

        auto r = run_zor({"cleanup-session", SESSION});
        EXPECT_EQ(r.err, "WARNING: pid " + std::to_string(proc.pid()) +
                             " in the record of forged is not verifiable from its record; not killed\n" +
                             zor::cleanup::status_line("forged"));
        EXPECT_TRUE(proc.running());
        EXPECT_TRUE(soft_stopped(dir));
    }
}

// The record's time is the writer's wall clock; the cleanup may run under
// another TZ (a shell, a service, cron). A process younger than its record is
// spared in every pairing; one the record truly names is ended when the
// record carries its UTC instant, and spared when only the wall time, in a
// zone the text doesn't give, could prove it.
TEST(CleanupSession, WriterAndReaderZonesNeverKillAProcessYoungerThanItsRecord) {
    TempHome h;
    struct Case {
        const char* writer;
        const char* reader;
        bool utc_kept;  // false: a record of an older writer, the wall time alone
        bool record_older;
        bool killed;
    };
    const std::vector<Case> cases = {
        {"Asia/Tokyo", "America/Los_Angeles", false, true, false},
        {"Asia/Tokyo", "America/Los_Angeles", true, true, false},
        {"UTC0", "America/Los_Angeles", false, true, false},
        {"America/Los_Angeles", "Asia/Tokyo", false, true, false},
        {"America/Los_Angeles", "Asia/Tokyo", true, true, false},
        {"Asia/Tokyo", "America/Los_Angeles", true, false, true},
        {"America/Los_Angeles", "Asia/Tokyo", true, false, true},
        {"Asia/Tokyo", "America/Los_Angeles", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " -> " + c.reader + (c.utc_kept ? "" : ", wall time only") +
                     (c.record_older ? ", record older" : ""));
        SleepingChild proc("claude");
        fs::path dir = make_perch("zoned", PerchState::Live, proc.pid(), SESSION);
        {
            testsupport::TzGuard tz(c.writer);
            auto info = common::core::records::InfoJson::make("zoned", "listen", proc.pid(), SESSION, PerchState::Live,
                                                            std::nullopt, std::nullopt);
            if (c.record_older)
                common::core::records::set_started(info, std::time(nullptr) - 3600);
            if (!c.utc_kept)
                info.started_utc.reset();
            write_file(dir / "info.json", common::core::records::to_json(info));
        }
        testsupport::EnvGuard tz;
        tz.set("TZ", c.reader);
        auto r = run_zor({"cleanup-session", SESSION});
        EXPECT_TRUE(r.err.ends_with(zor::cleanup::status_line("zoned"))) << r.err;
        EXPECT_EQ(r.err.find("not killed") == std::string::npos, c.killed) << r.err;
        if (c.killed)
            EXPECT_TRUE(proc.ended_by(SIGKILL, std::chrono::seconds(20)));
        else
            EXPECT_TRUE(proc.running());
        EXPECT_TRUE(soft_stopped(dir));
    }
}

// The id goes into the pattern as the record writer escapes it: an argument
// with quotes can't reach past the session value into other keys, and a
// session key nested in some other value is not the record's.
TEST(CleanupSession, SessionIdMatchesOnlyAWholeSessionValue) {
    TempHome h;
    SleepingChild plain_proc("claude"), nested_proc;
    SleepingChild gone;
    gone.end();
    const std::string odd = "S\",\"state\":\"listener";
    fs::path plain = make_perch("plain", PerchState::Listener, plain_proc.pid(), "S");
    fs::path odd_perch = make_perch("odd", PerchState::Listener, gone.pid(), odd);
    fs::path nested = make_perch("nested", PerchState::Listener, nested_proc.pid(), "T");
    {
        auto text = *testsupport::read_file(nested / "info.json");
        text.insert(text.size() - 1, R"(,"extra":{"session_id":"S"})");
        write_file(nested / "info.json", text);
    }
    // A record that does not parse still matches by its own session_id.
    fs::create_directories(common::core::kivery::perch_dir("broken"));
    write_file(common::core::kivery::info_file("broken"),
               "{\"session_id\":" + common::core::json::dump_compact(common::core::json::Json(odd)) + "}");

    auto r = run_zor({"cleanup-session", odd});
    EXPECT_EQ(sorted_lines(r.err),
              sorted_lines(zor::cleanup::status_line("odd") + zor::cleanup::status_line("broken")));
    EXPECT_TRUE(soft_stopped(odd_perch));
    EXPECT_TRUE(untouched(plain));
    EXPECT_TRUE(plain_proc.running());

    auto s = run_zor({"cleanup-session", "S"});
    EXPECT_EQ(s.err, zor::cleanup::status_line("plain"));
    EXPECT_TRUE(plain_proc.ended_by(SIGKILL, std::chrono::seconds(20)));
    EXPECT_TRUE(untouched(nested));
    EXPECT_TRUE(nested_proc.running());
}

// Only the record's own top-level session decides: one named in a nested
// value or in a second key of another session's record deletes nothing, and a
// record that does not say whose it is is left with one line.
TEST(CleanupSession, ASessionOutsideTheRecordsOwnKeyDeletesNothing) {
    TempHome h;
    struct Case {
        const char* id;
        const char* session;  // the record's session_id as written
        std::string insert;   // put before the record's closing brace
        bool reported;
    };
    const Case cases[] = {
        {"history", "T", R"(,"project_history":[{"session_id":"S"}])", false},
        {"second", "T", R"(,"session_id":"S")", true},
        {"first", "S", R"(,"session_id":"T")", true},
    };
    std::vector<std::unique_ptr<SleepingChild>> procs;
    std::string want;
    for (const auto& c : cases) {
        procs.push_back(std::make_unique<SleepingChild>());
        fs::path dir = make_perch(c.id, PerchState::Live, procs.back()->pid(), c.session);
        auto text = *testsupport::read_file(dir / "info.json");
        text.insert(text.size() - 1, c.insert);
        write_file(dir / "info.json", text);
        if (c.reported)
            want += fmt::format(
                "WARNING: the record of {} does not read as one object with one session_id; left as it is\n", c.id);
    }

    auto r = run_zor({"cleanup-session", "S"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(want)) << r.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(untouched(common::core::kivery::perch_dir(cases[i].id))) << cases[i].id;
        EXPECT_TRUE(procs[i]->running()) << cases[i].id;
    }
}

TEST(CleanupSession, StatusLineOfAnOddDirectoryNameStaysOneLine) {
    EXPECT_EQ(zor::cleanup::status_line("a\nb\x1b"), "\x1b[36m\xE2\x9C\x96 CLEANED:a\\x0ab\\x1b (session cleanup)\x1b[0m\n");
}

// A record may name the cleanup's own process (or a pid that has ended):
// the cleanup must neither kill itself nor stop short of the perch.
TEST(CleanupSession, NeverKillsItselfOrADeadRecordedProcess) {
    TempHome h;
    SleepingChild gone;
    gone.end();
    fs::path self = make_perch("selfrec", PerchState::Live, static_cast<std::uint32_t>(::getpid()), SESSION);
    fs::path dead = make_perch("deadrec", PerchState::Capsule, gone.pid(), SESSION);

    testing::internal::CaptureStderr();
    zor::cleanup::cleanup_session_perches(std::string(SESSION));
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(soft_stopped(self));
    EXPECT_TRUE(soft_stopped(dead));
    EXPECT_EQ(sorted_lines(err),
              sorted_lines(zor::cleanup::status_line("selfrec") + zor::cleanup::status_line("deadrec")));
}

// Links planted in the session's perches are never walked: a linked inbox of
// a soft-stopped perch and a link inside a removed one leave the files they
// name alone.
TEST(CleanupSession, NeverDeletesThroughALinkInAPerch) {
    TempHome h;
    SleepingChild dead_proc;
    dead_proc.end();
    const fs::path outside = h.root() / "outside";
    write_file(outside / "theirs.msg", "theirs");
    fs::path listener = make_perch("beta", PerchState::Listener, dead_proc.pid(), SESSION);
    fs::remove_all(listener / "inbox");
    fs::create_directory_symlink(outside, listener / "inbox");
    fs::path working = make_perch("beta-w1", PerchState::Working, dead_proc.pid(), SESSION);
    fs::create_directory_symlink(outside, working / "inbox" / "sub");
    // A whole perch that is a link, to a perch of the session kept elsewhere:
    // neither its process nor its files are touched through the link.
    SleepingChild linked_proc;
    const fs::path elsewhere = make_perch("gamma", PerchState::Working, linked_proc.pid(), SESSION);
    const fs::path kept = h.root() / "kept-gamma";
    fs::rename(elsewhere, kept);
    fs::create_directory_symlink(kept, elsewhere);

    auto r = run_zor({"cleanup-session", SESSION});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: perch gamma is a symbolic link; left as it is\n"), std::string::npos) << r.err;
    EXPECT_TRUE(linked_proc.running());
    EXPECT_TRUE(fs::is_symlink(elsewhere));
    EXPECT_TRUE(untouched(kept));
    EXPECT_FALSE(fs::exists(listener / "ready"));
    EXPECT_TRUE(fs::exists(listener / "info.json"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(working)));
    EXPECT_EQ(testsupport::read_file(outside / "theirs.msg"), "theirs");
}
