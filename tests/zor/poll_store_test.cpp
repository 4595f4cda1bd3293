// The stores behind `zor poll`: a registry that holds no database is made
// anew, a spool that can't be used ends the poll with its name, and a poll
// whose output nobody reads holds up no sender.

#include <chrono>
#include <csignal>
#include <algorithm>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"
#include "support/child.hpp"
#include "support/damaged_page.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunOptions;
using testsupport::fed;
using testsupport::run_zor;
using Clock = std::chrono::steady_clock;

namespace {

// Folds the spool's journal into its file and removes it, as the last
// connection to close does by default: what a perch holds after a quiet spell.
void fold_journal(const fs::path& spool) {
    auto db = common::msg::sqlite::Connection::open(spool);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(st && *st->step());
}

// What the poll prints until it ends; the descriptor is closed after.
std::string read_to_end(int fd) {
    std::string printed;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        printed.append(buf, std::size_t(n));
    ::close(fd);
    return printed;
}

}  // namespace

// A registry overwritten with random bytes or cut short made every poll of
// the user fail at start ("Failed to register address: ..."), until someone
// deleted it by hand.
TEST(PollStore, DamagedRegistryIsMovedAsideAndThePollListens) {
    testsupport::TempHome home;
    const fs::path registry = common::core::kivery::kivery_dir() / ".registry";
    // A registry of many rows, all in its main file, to cut short.
    const std::string whole = testsupport::many_row_registry(home.root() / "whole");
    ASSERT_FALSE(whole.empty());
    const std::pair<const char*, std::string> damaged[] = {
        {"random bytes", std::string(8192, '\x9c')},
        {"cut short", whole.substr(0, 3 * 4096)},
    };
    for (const auto& [what, bytes] : damaged) {
        testsupport::write_file(registry, bytes);
        fs::remove(registry.string() + "-wal");
        fs::remove(registry.string() + "-shm");
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        fs::remove(common::core::kivery::ready_file("reg"));
        pid_t poll = testsupport::spawn_zor({"poll", "reg", "--setup", "--once", "--timeout", "100"}, out[1]);
        ::close(out[1]);
        // Its `ready` says it registered; a look at the registry from here would mend it first.
        auto give_up = Clock::now() + 20s;
        while (!fs::exists(common::core::kivery::ready_file("reg")) && !testsupport::gone(poll) &&
               Clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        if (!fs::exists(common::core::kivery::ready_file("reg"))) {
            ::kill(poll, SIGKILL);
            ::waitpid(poll, nullptr, 0);
            ::close(out[0]);
            FAIL() << what << ": the poll did not start";
        }
        auto sent = run_zor({"send", "reg", "bob"}, fed("through a fresh registry"));
        EXPECT_EQ(sent.err, "DELIVERED: reg (live)\n") << what;
        const std::string printed = read_to_end(out[0]);
        ::waitpid(poll, nullptr, 0);
        EXPECT_EQ(printed, "<EVENT type=\"msg\" from=\"bob\">through a fresh registry</EVENT>\n") << what;
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(registry.parent_path()))
            if (e.path().filename().string().starts_with(".registry.unreadable-") &&
                testsupport::read_file(e.path()) == bytes)
                ++aside;
        EXPECT_EQ(aside, 1u) << what << ": its bytes are kept";
    }
}

// A poll listening when its registry was set aside and made anew never
// registered again: every sender got QUEUED until the poll restarted.
TEST(PollStore, ListeningPollRegistersAgainOnceItsRowIsGone) {
    testsupport::TempHome home;
    const auto kivery = common::core::kivery::kivery_dir();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t poll = testsupport::spawn_zor({"poll", "back", "--setup", "--once", "--timeout", "100"}, out[1]);
    ::close(out[1]);
    ASSERT_TRUE(testsupport::wait_until_registered("back", poll));
    // The registry replaced by bytes that do not read; the next opening sets
    // it aside and makes it anew. Put in by a rename, so that a connection the
    // poll has open at that moment writes to the old file, never into these.
    testsupport::write_file(kivery / "registry.garbage", std::string(4096, 'r'));
    fs::rename(kivery / "registry.garbage", kivery / ".registry");
    fs::remove(kivery / ".registry-wal");
    fs::remove(kivery / ".registry-shm");
    (void)testsupport::registered_pid("back", kivery);
    // The poll may already be back in the fresh registry: what shows that its
    // row was lost is the old file set aside.
    bool set_aside = false;
    for (const auto& e : fs::directory_iterator(kivery))
        set_aside = set_aside || e.path().filename().string().starts_with(".registry.unreadable-");
    EXPECT_TRUE(set_aside);
    EXPECT_TRUE(testsupport::wait_until_registered("back", poll)) << "the poll registers again";
    auto sent = run_zor({"send", "back", "bob"}, fed("reached live"));
    EXPECT_EQ(sent.err, "DELIVERED: back (live)\n");
    const std::string printed = read_to_end(out[0]);
    if (!testsupport::gone(poll))
        ::kill(poll, SIGKILL);
    ::waitpid(poll, nullptr, 0);
    EXPECT_EQ(printed, "<EVENT type=\"msg\" from=\"bob\">reached live</EVENT>\n");
}

// A spool with one overwritten page of its 400 queued messages gave
// "database disk image is malformed" to every send and SPOOL_UNUSABLE to
// every poll, for good.
TEST(PollStore, SpoolWithADamagedPageHealsAndEveryRowThatReadsComesThroughOnce) {
    testsupport::TempHome home;
    const auto kivery = common::core::kivery::kivery_dir();
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(common::msg::spool::spool_message("dmg", "bob", "queued " + std::to_string(i) + " " +
                                                                        std::string(200, 'q'), kivery));
    // The first 40 handed out already: they stay delivered.
    ASSERT_TRUE(common::msg::spool::drain_through("dmg", kivery, [](const auto& rows) { return rows.size(); },
                                                  {.limit = 40}));
    ASSERT_NE(testsupport::overwrite_a_page_of_rows(kivery / "dmg" / "spool.db"), 0u);

    auto sent = run_zor({"send", "dmg", "bob"}, fed("after the damage"));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    auto polled = run_zor({"poll", "dmg", "--pulse-interval", "0"}, fed(""));
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    const std::string said = sent.err + polled.err;
    const auto warning = said.find("WARNING: the spool of dmg was damaged; saved ");
    ASSERT_NE(warning, std::string::npos) << said;
    EXPECT_EQ(said.find("WARNING", warning + 1), std::string::npos) << "one line: " << said;
    EXPECT_NE(said.find(" messages into a fresh one and moved the damaged file to " +
                        (kivery / "dmg" / "spool.db.unreadable-").string()),
              std::string::npos)
        << said;
    // Every readable waiting row once, in order, then the new one.
    std::vector<int> seen;
    std::size_t at = 0;
    while ((at = polled.out.find("\">queued ", at)) != std::string::npos) {
        at += 9;
        seen.push_back(std::stoi(polled.out.substr(at)));
    }
    EXPECT_TRUE(std::ranges::is_sorted(seen));
    EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end()) << "none twice";
    EXPECT_TRUE(seen.empty() || seen.front() >= 40) << "none delivered before";
    EXPECT_GT(seen.size(), 340u);
    EXPECT_LT(seen.size(), 360u);
    EXPECT_NE(polled.out.find("\">after the damage</EVENT>\n"), std::string::npos) << polled.out;
    auto again = run_zor({"poll", "dmg", "--pulse-interval", "0"}, fed(""));
    EXPECT_TRUE(again.out.starts_with("PULSE_TRIGGER (")) << again.out;
    EXPECT_EQ(again.err, "");
}

TEST(PollStore, RegistryMovedAsideIsSaidOnStandardError) {
    testsupport::TempHome home;
    testsupport::write_file(common::core::kivery::kivery_dir() / ".registry", std::string(4096, 'r'));
    auto r = run_zor({"poll", "said", "--pulse-interval", "0"}, fed(""));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("WARNING: the registry was not a database; moved it to " +
                                  (common::core::kivery::kivery_dir() / ".registry.unreadable-").string()))
        << r.err;
    EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
}

// A poll that could not use its spool printed its pulse trigger and exited
// 0, handing out nothing while the queued messages stayed unseen.
TEST(PollStore, SpoolThatCannotBeUsedIsNamedAndEndsThePoll) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& spool)> spoil;
        bool limit_of_the_user;  // one that root ignores
    };
    const Case cases[] = {
        {"a linked journal",
         [](const fs::path& spool) {
             fs::remove(spool.string() + "-wal");
             fs::create_symlink(spool.parent_path().parent_path() / "elsewhere", spool.string() + "-wal");
         },
         false},
        {"a directory in its place",
         [](const fs::path& spool) {
             for (const char* suffix : {"", "-wal", "-shm"})
                 fs::remove(spool.string() + suffix);
             fs::create_directory(spool);
         },
         false},
        {"a table of another shape",
         [](const fs::path& spool) {
             for (const char* suffix : {"", "-wal", "-shm"})
                 fs::remove(spool.string() + suffix);
             auto db = common::msg::sqlite::Connection::open(spool);
             ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT)"));
         },
         false},
        {"a file its user may only read",
         [](const fs::path& spool) {
             fold_journal(spool);
             fs::permissions(spool, fs::perms::owner_read);
         },
         true},
        {"a perch directory its user may not write",
         [](const fs::path& spool) {
             fold_journal(spool);
             fs::permissions(spool.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempHome home;
        ASSERT_EQ(run_zor({"send", "sp", "bob"}, fed("waiting")).err, "QUEUED: sp (not listening; spooled)\n");
        const fs::path spool = common::msg::spool::spool_file("sp", common::core::kivery::kivery_dir());
        c.spoil(spool);
        RunOptions opts = fed("");
        // Root may write what its mode forbids: a limit that root ignores is
        // tried as 'nobody', with the tree handed to that user.
        if (c.limit_of_the_user && ::geteuid() == 0)
            opts.as_user = testsupport::hand_to_nobody(home.root());
        auto r = run_zor({"poll", "sp", "--pulse-interval", "1"}, opts);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("SPOOL_UNUSABLE: " + spool.string() + ": ")) << r.err;
    }
}

TEST(PollStore, SetupOverALinkedSpoolSetsUpNothing) {
    testsupport::TempHome home;
    const fs::path spool = common::msg::spool::spool_file("lnk", common::core::kivery::kivery_dir());
    fs::create_directories(spool.parent_path());
    testsupport::write_file(home.root() / "outside.db", "");
    fs::create_symlink(home.root() / "outside.db", spool);
    auto r = run_zor({"poll", "lnk", "--setup", "--pulse-interval", "1"}, fed(""));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "SPOOL_UNUSABLE: " + spool.string() + ": refusing the spool of lnk: a symbolic link\n");
    EXPECT_FALSE(fs::exists(common::core::kivery::ready_file("lnk")));
    EXPECT_FALSE(fs::exists(common::core::kivery::info_file("lnk")));
    EXPECT_EQ(testsupport::read_file(home.root() / "outside.db"), "");
}

// A poll printing a 2 MB message into a pipe nobody reads held the spool's
// write lock: every sender to the perch failed after 10 s ("database is
// locked"). The sender now gets its answer, and once the reader reads it
// gets both messages, each once.
TEST(PollStore, PollWhoseOutputIsNotReadHoldsUpNoSender) {
    testsupport::TempHome home;
    const std::string big(2 * 1024 * 1024, 'B');
    ASSERT_TRUE(common::msg::spool::spool_message("alice", "bob", big, common::core::kivery::kivery_dir()));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t poll = testsupport::spawn_zor({"poll", "alice", "--psyche"}, out[1]);
    ::close(out[1]);
    ASSERT_TRUE(testsupport::wait_until_registered("alice", poll));
    std::this_thread::sleep_for(1s);  // its print of the big one has filled the pipe

    auto sent = run_zor({"send", "alice", "carol"}, fed("after the big one"));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(sent.err.starts_with("DELIVERED: alice") || sent.err.starts_with("QUEUED: alice")) << sent.err;

    const std::string last = "<EVENT type=\"msg\" from=\"carol\">after the big one</EVENT>\n";
    std::string printed;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto give_up = Clock::now() + 30s;
    while (!printed.ends_with(last) && Clock::now() < give_up) {
        char buf[65536];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0)
            printed.append(buf, std::size_t(n));
        else
            std::this_thread::sleep_for(10ms);
    }
    ::kill(poll, SIGKILL);
    ::waitpid(poll, nullptr, 0);
    ::close(out[0]);
    EXPECT_EQ(printed, "<EVENT type=\"msg\" from=\"bob\">" + big + "</EVENT>\n" + last)
        << printed.size() << " bytes printed";
}
