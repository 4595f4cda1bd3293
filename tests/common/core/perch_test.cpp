/*
 * Tests for the perch helpers of kivery: whether a perch counts as online, which perch directories
 * are listed, which names mark a worker perch, and what a soft stop removes. Each test works in a
 * fresh TempHome and builds perches with make_perch, which writes an info.json record and, if
 * asked, the ready marker, before calling the function under test. Links are planted in the last
 * tests to show that a soft stop removes files only inside the perch's own directory and never
 * through a linked directory.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using namespace common::core::kivery;
using common::core::records::InfoJson;
using common::core::records::PerchState;
using common::core::records::PidValue;

namespace {

// InfoJson::make takes a numeric pid, so the pid field is replaced afterwards to let a test plant
// a marker pid as well. The ready marker is written only when `ready` is set.
void make_perch(const std::string& id, PidValue pid, bool ready) {
    auto info = InfoJson::make(id, "listen", 1, "", PerchState::Listener, std::nullopt, std::nullopt);
    info.pid = std::move(pid);
    testsupport::write_file(info_file(id), common::core::records::to_json(info));
    if (ready)
        testsupport::write_file(ready_file(id), "");
}

}  // namespace

// Online needs all three: a ready marker, a record that parses, and a pid that is a live process
// or a marker; a marker pid is not checked as a process at all.
TEST(PerchOnline, ReadyRecordAndLiveProcessAllNeeded) {
    testsupport::TempHome home;
    auto me = static_cast<std::uint32_t>(::getpid());
    make_perch("self", PidValue::Numeric(me), true);
    // The largest u32 value is used as a pid that no live process has, so this record's process
    // counts as dead.
    make_perch("gone", PidValue::Numeric(4294967295u), true);
    make_perch("zero", PidValue::Numeric(0), true);
    make_perch("busy", PidValue::Marker("BUSY"), true);
    // A marker that holds digits is still a string in the record, so it is treated like BUSY and
    // not looked up as pid 1234.
    make_perch("text", PidValue::Marker("1234"), true);
    make_perch("unready", PidValue::Numeric(me), false);
    // The ready marker is there but the record cannot be parsed, which alone must keep the perch
    // offline.
    testsupport::write_file(ready_file("broken"), "");
    testsupport::write_file(info_file("broken"), "{not valid json");

    EXPECT_TRUE(is_perch_online("self"));
    EXPECT_TRUE(is_perch_online("busy"));
    EXPECT_TRUE(is_perch_online("text"));
    EXPECT_FALSE(is_perch_online("gone"));
    EXPECT_FALSE(is_perch_online("zero"));
    EXPECT_FALSE(is_perch_online("unready"));
    EXPECT_FALSE(is_perch_online("broken"));
    EXPECT_FALSE(is_perch_online("nobody"));
    // Asking about an unknown perch must not create its directory as a side effect.
    EXPECT_FALSE(fs::exists(perch_dir("nobody")));

    // Removing only the ready marker is enough to take an otherwise online perch offline.
    fs::remove(ready_file("self"));
    EXPECT_FALSE(is_perch_online("self"));
}

// Listing needs only a record that parses: beta is unready with a dead pid and is still listed,
// while a bad record, a directory without info.json and a plain file in the kivery directory are
// all skipped.
TEST(PerchEnumeration, ListsReadableRecordsOnly) {
    testsupport::TempHome home;
    EXPECT_TRUE(enumerate_perches().empty());
    make_perch("alpha", PidValue::Numeric(1), true);
    make_perch("beta", PidValue::Numeric(4294967295u), false);
    testsupport::write_file(info_file("bad"), "{not valid json");
    fs::create_directories(perch_dir("empty"));
    testsupport::write_file(kivery_dir() / ".registry", "sqlite");
    // A linked directory is listed under the link's name, but its record is alpha's, which is why
    // the zor_id check below skips it.
    fs::create_directory_symlink(perch_dir("alpha"), kivery_dir() / "linked");

    auto list = enumerate_perches();
    std::vector<std::string> names;
    for (const auto& [name, info] : list) {
        names.push_back(name);
        if (name != "linked") {
            EXPECT_EQ(info.zor_id, name);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "linked"}));
}

// A worker name has text before its last "-w", and that "-w" is followed only by one or more
// digits. This is case-sensitive, so "foo-W1" fails, and "a-w1-w" fails because its last "-w" has
// no digits after it.
TEST(WorkerPerch, OnlyTheLastDashWFollowedByDigitsCounts) {
    for (const char* yes : {"foo-w1", "bar-w42", "agent-w0", "a-wx-w1", "x--w9"})
        EXPECT_TRUE(is_worker_perch(yes)) << yes;
    for (const char* no : {"plain", "my-widget", "foo-psyche", "w1", "-w12", "foo-w", "foo-W1", "a-w1-w", "foo-w1x",
                           ""})
        EXPECT_FALSE(is_worker_perch(no)) << no;
}

// Only the markers and the inbox files whose name ends in ".msg" go. Names that are just ".msg" or
// "msg", other perch files, and a directory named like a message all stay.
TEST(SoftStop, RemovesMarkersAndQueuedInboxFilesOnly) {
    testsupport::TempHome home;
    make_perch("alpha", PidValue::Numeric(1), true);
    auto perch = perch_dir("alpha");
    const std::vector<std::string> gone = {"ready", "poison", ".idle-ready", ".has-messages", "inbox/one.msg"};
    const std::vector<std::string> kept = {"info.json",  "spool.db",       ".last-commune-epoch", "wrapper-state.json",
                                           ".more-done", "inbox/note.txt", "inbox/.msg",          "inbox/msg"};
    for (const auto& f : gone)
        testsupport::write_file(perch / f, "");
    // info.json was already written by make_perch and is left alone so that the perch keeps a
    // readable record.
    for (const auto& f : kept)
        if (f != "info.json")
            testsupport::write_file(perch / f, "k");
    fs::create_directories(perch / "inbox" / "dir.msg");

    soft_stop_perch(perch, "alpha");
    for (const auto& f : gone)
        EXPECT_FALSE(fs::exists(perch / f)) << f;
    for (const auto& f : kept)
        EXPECT_TRUE(fs::exists(perch / f)) << f;
    EXPECT_TRUE(fs::is_directory(perch / "inbox" / "dir.msg"));
    EXPECT_FALSE(is_perch_online("alpha"));

    // A second call finds nothing to remove and must leave the kept files as they are.
    soft_stop_perch(perch, "alpha");  // nothing left to do, nothing reported
    for (const auto& f : kept)
        EXPECT_TRUE(fs::exists(perch / f)) << f;
    // A perch directory that does not exist is tolerated and nothing is thrown.
    soft_stop_perch(home.root() / "no-such-perch", "ghost");
}

// A link planted for the inbox or for the perch itself is never walked: the
// queued files and markers of the directory it names all stay.
TEST(SoftStop, NeverWalksALinkedInboxOrPerch) {
    // The outside directory holds markers and message files of its own; none of them may be
    // removed through a link.
    testsupport::TempHome home;
    const fs::path outside = home.root() / "outside";
    for (const char* f : {"ready", "poison", "a.msg", "inbox/b.msg"})
        testsupport::write_file(outside / f, "theirs");

    make_perch("alpha", PidValue::Numeric(1), true);
    fs::create_directory_symlink(outside, perch_dir("alpha") / "inbox");
    soft_stop_perch(perch_dir("alpha"), "alpha");
    // With a linked inbox, the perch's own ready marker still goes and the link itself is left in
    // place.
    EXPECT_FALSE(fs::exists(ready_file("alpha")));  // the perch itself still goes offline
    EXPECT_TRUE(fs::is_symlink(perch_dir("alpha") / "inbox"));

    // Here the whole perch directory is a link, so nothing it points at may be touched.
    fs::create_directory_symlink(outside, perch_dir("linked"));
    soft_stop_perch(perch_dir("linked"), "linked");
    for (const char* f : {"ready", "poison", "a.msg", "inbox/b.msg"})
        EXPECT_EQ(testsupport::read_file(outside / f), "theirs") << f;
}
