/*
 * Tests the alarm module: `parse_time_spec` turns relative (`+Nm`, `+Nh`, `+NhMm`) and ISO-8601
 * specs into epoch seconds or exact error texts, and `is_msys_mangled` and `resolve_body` pick and
 * check an alarm's message. The JSON alarm list is stored and read through `write_back`,
 * `load_with_mtime`, `next_pulse_epoch` and `update_alarm_file`. The storage tests write a list,
 * read it back, and race threads and forked processes on one path. They check that a reader only
 * ever sees a whole list and that locked updates lose no entry. Local-time cases run under
 * `TzGuard`, so wall times resolve in one fixed zone.
 */
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/time.hpp"
#include "common/events/alarms.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::events::alarms;
using common::core::time::now_epoch_secs;

using testsupport::TzGuard;

// A relative spec is an offset from now, so each result must fall between before+offset and
// after+offset. For example, `"+1h30m"` gives 5400 seconds. `"+0h90m"` shows that minutes above 59
// are taken, and `"+-5m"` shows that a negative count yields a time in the past.
TEST(AlarmSpec, RelativeForms) {
    struct Case {
        const char* spec;
        std::int64_t offset;
    };
    for (const auto& c : {Case{"+30m", 1800}, Case{"+1h30m", 5400}, Case{"+2h", 7200}, Case{"+0h90m", 5400},
                          Case{"+-5m", -300}}) {
        // Reading the clock on both sides keeps the check stable even if a second ticks over
        // during the parse.
        auto before = now_epoch_secs();
        auto due = parse_time_spec(c.spec);
        auto after = now_epoch_secs();
        ASSERT_TRUE(due.has_value()) << c.spec << ": " << due.error();
        EXPECT_GE(*due, before + c.offset) << c.spec;
        EXPECT_LE(*due, after + c.offset) << c.spec;
    }
}

// Each spec must fail with exactly this text. The quoted part differs: `"+30"` and `"+xyz"` quote
// the whole spec, while `"+1h30"` and the hour and minute errors quote it without the '+'. A
// leading space and a 0x prefix are both refused, as are a day that doesn't exist (February 30)
// and a space in place of 'T'.
TEST(AlarmSpec, ErrorTextsAreExact) {
    struct Case {
        const char* spec;
        const char* error;
    };
    const Case cases[] = {
        {"+30", "unrecognized time spec '+30': expected +Nm, +Nh, or +NhMm"},
        {"+xyz", "unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm"},
        {"+1h30", "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm"},
        {"+h", "invalid hours in 'h'"},
        {"+1hm", "invalid minutes in '1hm'"},
        {"+ 5m", "invalid minutes in ' 5m'"},
        {"+0x10m", "invalid minutes in '0x10m'"},
        {"bad", "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)"},
        {"2026-02-30T10:00:00",
         "unrecognized time spec '2026-02-30T10:00:00': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, "
         "+1h30m)"},
        {"2026-03-29 15:30:00",
         "unrecognized time spec '2026-03-29 15:30:00': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, "
         "+1h30m)"},
    };
    for (const auto& c : cases) {
        auto r = parse_time_spec(c.spec);
        ASSERT_FALSE(r.has_value()) << c.spec;
        EXPECT_EQ(r.error(), c.error) << c.spec;
    }
    // Offsets past the 64-bit range are refused, never wrapped.
    auto huge = parse_time_spec("+9223372036854775807h");
    // Only the "out of range" wording is pinned here, not the full message.
    ASSERT_FALSE(huge.has_value());
    EXPECT_NE(huge.error().find("out of range"), std::string::npos);
    // The minute form overflows as well; only the refusal itself is checked.
    EXPECT_FALSE(parse_time_spec("+9223372036854775807m").has_value());
}

// The first four specs name one instant in four ways: a Z suffix, a +02:00 offset that sits two
// hours ahead, fractional seconds (.75 lands on the same whole second), and a local wall time read
// in the guarded zone.
TEST(AlarmSpec, AbsoluteInstantsAndLocalTimes) {
    // The guard holds the zone for this test's scope; without it, the local-time cases would
    // depend on the machine's zone.
    TzGuard tz("America/New_York");
    EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z"), 1774798200);
    EXPECT_EQ(parse_time_spec("2026-03-29T17:30:00+02:00"), 1774798200);
    EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00.75Z"), 1774798200);
    // Local wall time: New York is UTC-4 on that day.
    EXPECT_EQ(parse_time_spec("2026-03-29T11:30:00"), 1774798200);

    // 01:30 happens twice when clocks fall back, and not at all when they spring forward.
    for (const char* spec : {"2026-11-01T01:30:00", "2026-03-08T02:30:00"}) {
        // A repeated wall time and a skipped one give the same "ambiguous local datetime" error.
        auto r = parse_time_spec(spec);
        ASSERT_FALSE(r.has_value()) << spec;
        EXPECT_EQ(r.error(), std::string("ambiguous local datetime '") + spec + "'");
    }
}


// The first list must be flagged: Unix-style roots, drive-letter paths in either case, and a path
// after leading spaces. The second list must not be: prose, one leading slash before a name, a
// double slash, an empty body, and `"C:/Users/me/notes"`.
TEST(AlarmBody, MsysMangling) {
    for (const char* body : {"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x", "C:/Program Files/Git/wfk-plan-phase 19",
                             "D:/Program Files/Git/foo", "C:/Users/me/wfk-audit-uat", "C:/tmp/zoz:live-foo",
                             "  /usr/bin", "c:/Users/me/CLAUDE/x"})
        EXPECT_TRUE(is_msys_mangled(body)) << body;
    for (const char* body : {"Check if CI pipeline finished", "Review PR #42 before EOD", "/wfk-plan-phase 19 --research",
                             "//wfk-plan-phase 19", "C:/Users/me/notes", ""})
        EXPECT_FALSE(is_msys_mangled(body)) << body;
}

// The order is non-blank positional words joined by single spaces, then the message file, then the
// stream. Trailing line breaks are stripped, but spaces inside the line are kept, so `"  from file
// \r\n\n"` becomes `"  from file "`.
TEST(AlarmBody, WordsThenFileThenStdin) {
    testsupport::TempDir dir;
    // This stream's text never shows up in any result below, which shows stdin is only consulted
    // when words and file give nothing.
    std::istringstream unused("from stdin\n");
    EXPECT_EQ(resolve_body({"hello", "world"}, std::nullopt, unused), "hello world");
    // Words win: the (missing) message file is never read.
    EXPECT_EQ(resolve_body({"hi "}, dir.path() / "missing.txt", unused), "hi ");

    auto file = dir.path() / "msg.txt";
    testsupport::write_file(file, "  from file \r\n\n");
    EXPECT_EQ(resolve_body({}, file, unused), "  from file ");
    // Words that are all blank (`" "`, `""`) count as none, so the file is used.
    EXPECT_EQ(resolve_body({" ", ""}, file, unused), "  from file ");

    std::istringstream in("piped body\n\n");
    EXPECT_EQ(resolve_body({}, std::nullopt, in), "piped body");

    // A file holding only line breaks counts as empty.
    testsupport::write_file(file, "\n\r\n");
    EXPECT_EQ(resolve_body({}, file, unused).error(),
              "NEW-ALARM-INVALID: message file " + file.string() + " is empty");
    // A read failure appends the system error text after the path.
    auto missing = resolve_body({}, dir.path() / "nope.txt", unused);
    EXPECT_EQ(missing.error(),
              "NEW-ALARM-INVALID: cannot read message file " + (dir.path() / "nope.txt").string() +
                  ": No such file or directory");
    // The user names the file: a link to it and a pipe (`<(...)`) are read,
    // a directory is refused.
    testsupport::write_file(file, "linked body\n");
    fs::create_symlink(file, dir.path() / "link.txt");
    EXPECT_EQ(resolve_body({}, dir.path() / "link.txt", unused), "linked body");
    // The write end is closed before the read so that the reader meets end of file after 11 bytes;
    // `/dev/fd/N` names the read end as a path.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "piped file\n", 11), 11);
    ::close(fds[1]);
    EXPECT_EQ(resolve_body({}, "/dev/fd/" + std::to_string(fds[0]), unused), "piped file");
    ::close(fds[0]);
    EXPECT_EQ(resolve_body({}, dir.path(), unused).error(),
              "NEW-ALARM-INVALID: cannot read message file " + dir.path().string() + ": Is a directory");

    std::istringstream empty("\n");
    // A stream holding only a newline gives the error that lists all three sources.
    EXPECT_EQ(resolve_body({}, std::nullopt, empty).error(),
              "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
}

// A missing file loads as an empty list with no mtime. An empty list is written as `"[]"`, and a
// non-empty one as two-space-indented JSON with quotes escaped.
TEST(AlarmFile, WriteBackAndLoad) {
    testsupport::TempDir dir;
    auto path = dir.path() / "a.json";
    auto [none, no_mtime] = load_with_mtime(path);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(no_mtime.has_value());

    write_back(path, {});
    EXPECT_EQ(testsupport::read_file(path), "[]");

    std::vector<PulseEntry> two{{1700000000, "first"}, {1700000100, "second \"q\""}};
    write_back(path, two);
    EXPECT_EQ(testsupport::read_file(path),
              "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n    \"epoch\": 1700000100,\n"
              "    \"message\": \"second \\\"q\\\"\"\n  }\n]");
    auto [back, mtime] = load_with_mtime(path);
    EXPECT_EQ(back, two);
    EXPECT_TRUE(mtime.has_value());
    // No `a.json.tmp` may remain after `write_back` returns.
    EXPECT_FALSE(fs::exists(dir.path() / "a.json.tmp"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The permission bits must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Writers that shared the temporary file without a lock could rename a file
// that another one was still truncating and writing.
TEST(AlarmFile, ConcurrentWriteBacksLeaveOneWholeList) {
    testsupport::TempDir dir;
    auto path = dir.path() / "a.json";
    // The two lists differ greatly in length, so a torn file would parse as neither of them.
    const std::vector<PulseEntry> short_list{{1, "s"}};
    const std::vector<PulseEntry> long_list(200, PulseEntry{1700000000, std::string(100, 'x')});
    write_back(path, short_list);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Even-numbered threads write the long list and odd-numbered ones the short list, until stop
    // is set.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!stop)
                write_back(path, t % 2 ? short_list : long_list);
        });
    int mixed = 0;
    // A file that fails to parse loads as empty (see `LenientReading`), which equals neither list,
    // so a half-written file is counted as mixed too.
    for (int i = 0; i < 300; ++i) {
        auto seen = load_with_mtime(path).first;
        if (seen != short_list && seen != long_list)
            ++mixed;
    }
    // The writers are joined before the `.tmp` check, so none is still writing when it runs.
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "a.json.tmp"));
}

// An entry is kept only with an integer epoch that fits and a string message; extra keys are
// ignored and a negative epoch is kept. A non-object element, a fractional or 20-digit epoch, a
// missing field, or a numeric message drops that entry alone.
TEST(AlarmFile, LenientReading) {
    testsupport::TempDir dir;
    auto path = dir.path() / "a.json";
    testsupport::write_file(path,
                            R"([{"epoch":1,"message":"ok","extra":true}, 5, {"epoch":1.5,"message":"frac"},
                                {"epoch":99999999999999999999,"message":"big"}, {"epoch":-7,"message":"neg"},
                                {"epoch":2}, {"message":"x"}, {"epoch":3,"message":4}])");
    EXPECT_EQ(load_with_mtime(path).first, (std::vector<PulseEntry>{{1, "ok"}, {-7, "neg"}}));
    // A top-level object, invalid JSON and an empty file all load as no entries, yet still report
    // an mtime because the file exists.
    for (const char* bad : {"{\"epoch\":1,\"message\":\"x\"}", "not json", ""}) {
        testsupport::write_file(path, bad);
        auto [entries, mtime] = load_with_mtime(path);
        EXPECT_TRUE(entries.empty()) << bad;
        EXPECT_TRUE(mtime.has_value()) << bad;
    }
}

TEST(AlarmFile, NextPulseEpoch) {
    auto now = now_epoch_secs();
    EXPECT_FALSE(next_pulse_epoch({}).has_value());
    EXPECT_FALSE(next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}).has_value());
    // The result is the earliest epoch after now, whatever the order: now+500 beats now+9999, and
    // past entries are ignored.
    EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now + 9999, "c"}, {now + 500, "b"}}), now + 500);
}

// Writers in different processes serialize on the lock file: none loses the
// others' alarms.
TEST(AlarmFile, ConcurrentWritersKeepEveryAlarm) {
    testsupport::TempDir dir;
    auto path = dir.path() / "a.json";
    // Four processes each append 15 entries, so 60 must survive. Each child's epochs, p*100+i, are
    // distinct.
    constexpr int kProcs = 4, kEach = 15;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // If these load-modify-write updates didn't serialize, one process could overwrite a
            // list that lacked another's entry, and the final count would fall short of 60.
            for (int i = 0; i < kEach; ++i)
                update_alarm_file(path, [&](std::vector<PulseEntry>& e) { e.push_back({p * 100 + i, "m"}); });
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child counts only if it exited normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(load_with_mtime(path).first.size(), std::size_t(kProcs * kEach));
}
