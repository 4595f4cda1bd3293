// The message road under kills and rivals: a poll killed at any instant
// loses no message its sender was told had arrived, and a second poll on one
// perch keeps its registration when the first one ends.

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/send.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"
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

using testsupport::spawn_zor;

void kill_and_reap(pid_t pid, int sig = SIGKILL) {
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}



// A pipe whose buffer is full and whose reader never reads: a poll writing
// to it blocks in its print.
struct BlockedPipe {
    int fds[2] = {-1, -1};
    BlockedPipe() {
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::string chunk(4096, 'x');
        while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
    }
    ~BlockedPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

}  // namespace

TEST(PollRoad, PollKilledBeforeItsPrintLosesNothing) {
    struct Case {
        const char* name;
        bool queued_before;  // the message waits in the spool, else it comes live
    } cases[] = {{"live frame", false}, {"spooled row", true}};
    for (const auto& c : cases) {
        testsupport::TempHome home;
        auto root = common::core::kivery::kivery_dir();
        if (c.queued_before) {
            ASSERT_TRUE(common::msg::spool::spool_message("kat", "bob", "keep me", root));
        }
        BlockedPipe out;
        pid_t poll = spawn_zor({"poll", "kat", "--setup"}, out.fds[1]);
        ASSERT_TRUE(testsupport::wait_until_registered("kat", poll)) << c.name;
        std::future<testsupport::RunResult> sent;
        if (!c.queued_before)
            sent = std::async(std::launch::async, [] { return run_zor({"send", "kat", "bob"}, fed("keep me")); });
        std::this_thread::sleep_for(1500ms);  // the poll has the message and hangs in its print
        kill_and_reap(poll);
        if (!c.queued_before) {
            auto r = sent.get();
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "QUEUED: kat (not listening; spooled)\n") << c.name;
        }
        auto next = run_zor({"poll", "kat", "--once", "--pulse-interval", "2"}, fed(""));
        EXPECT_EQ(next.out, "<EVENT type=\"msg\" from=\"bob\">keep me</EVENT>\n") << c.name;
    }
}

// A live frame whose line cannot be written goes into the perch's spool before
// its sender is answered, still marked as whose text it is: zor's own envelope
// passes unescaped later, an agent's lookalike stays escaped.
TEST(PollRoad, LiveFrameThatCannotBePrintedIsSpooledWithItsOrigin) {
    using common::msg::protocol::Origin;
    const std::string envelope = "<EVENT type=\"commune\" timestamp=\"t\">update</EVENT>";
    for (Origin origin : {Origin::Zor, Origin::Agent}) {
        testsupport::TempHome home;
        int full = ::open("/dev/full", O_WRONLY);
        pid_t poll = spawn_zor({"poll", "lin", "--setup"}, full);
        ::close(full);
        ASSERT_TRUE(testsupport::wait_until_registered("lin", poll));
        EXPECT_EQ(common::msg::send::deliver_body_inner("lin", "", envelope, origin),
                  common::msg::send::Delivery::Live);
        int status = 0;
        ::waitpid(poll, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        auto next = run_zor({"poll", "lin", "--once"}, fed(""));
        EXPECT_EQ(next.out, origin == Origin::Zor ? envelope + "\n"
                                                  : "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;commune&quot; "
                                                    "timestamp=&quot;t&quot;&gt;update&lt;/EVENT&gt;</EVENT>\n");
    }
}

TEST(PollRoad, SecondPollOnAPerchKeepsItsRowWhenTheFirstEnds) {
    testsupport::TempHome home;
    int null = ::open("/dev/null", O_WRONLY);
    pid_t first = spawn_zor({"poll", "duo", "--setup"}, null);
    ASSERT_TRUE(testsupport::wait_until_registered("duo", first));
    auto events = home.root() / "second.out";
    int out = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t second = spawn_zor({"poll", "duo", "--setup"}, out);
    ASSERT_TRUE(testsupport::wait_until_registered("duo", second));

    kill_and_reap(first, SIGTERM);  // a clean end: it closes its listener
    EXPECT_EQ(testsupport::registered_pid("duo", common::core::kivery::kivery_dir()), std::uint32_t(second));
    auto info = testsupport::read_file(common::core::kivery::info_file("duo"));
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("\"pid\":" + std::to_string(second) + ","), std::string::npos) << *info;
    auto r = run_zor({"send", "duo", "bob"}, fed("still here?"));
    EXPECT_EQ(r.err, "DELIVERED: duo (live)\n");

    kill_and_reap(second, SIGTERM);
    EXPECT_EQ(testsupport::read_file(events), "<EVENT type=\"msg\" from=\"bob\">still here?</EVENT>\n");
    EXPECT_FALSE(testsupport::registered_address("duo", common::core::kivery::kivery_dir()));
    ::close(out);
    ::close(null);
}

TEST(PollRoad, SetupRecordsAWorkingDirectoryOnlyForAgentPerches) {
    testsupport::TempHome home;
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"poll", "plain", "--setup"}, false},
        {{"poll", "agent", "--setup", "--live"}, true},
        {{"poll", "agent-psyche", "--setup", "--psyche"}, true},
    };
    for (const auto& [args, with_cwd] : cases) {
        auto full = args;
        full.insert(full.end(), {"--pulse-interval", "0"});
        auto r = run_zor(full, fed(""));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto info = testsupport::read_file(common::core::kivery::info_file(args[1]));
        ASSERT_TRUE(info) << args[1];
        EXPECT_EQ(info->find("\"cwd\"") != std::string::npos, with_cwd) << *info;
    }
}

// Senders and a poll that is killed at random and started again: every
// message a sender was told arrived (DELIVERED or QUEUED) is printed; one is
// printed twice only when a kill fell between its print and its record.
TEST(PollRoad, TortureRunWithKilledPollLosesNothing) {
    testsupport::TempHome home;
    constexpr int kSenders = 4;
    constexpr int kEach = 40;
    auto events = home.root() / "events.out";
    int out = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(out, 0);

    std::vector<std::future<std::vector<bool>>> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.push_back(std::async(std::launch::async, [s] {
            std::vector<bool> acked;
            for (int i = 0; i < kEach; ++i) {
                auto r = run_zor({"send", "tor", "s" + std::to_string(s)},
                                 fed("s" + std::to_string(s) + "-" + std::to_string(i)));
                acked.push_back(r.exit_code == 0 &&
                                (r.err.starts_with("DELIVERED:") || r.err.starts_with("QUEUED:")));
            }
            return acked;
        }));

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause(50, 400);
    int kills = 0;
    auto all_done = [&] {
        for (auto& f : senders)
            if (f.wait_for(0s) != std::future_status::ready)
                return false;
        return true;
    };
    while (!all_done()) {
        pid_t poll = spawn_zor({"poll", "tor", "--setup"}, out);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        kill_and_reap(poll);
        ++kills;
    }
    // Whatever is still queued comes out of one last, undisturbed poll.
    pid_t last = spawn_zor({"poll", "tor", "--pulse-interval", "2"}, out);
    ::waitpid(last, nullptr, 0);
    ::close(out);

    std::map<std::string, int> printed;
    const std::regex line(R"(<EVENT type="msg" from="s\d">(s\d-\d+)</EVENT>)");
    auto text = testsupport::read_file(events).value_or("");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        ++printed[(*it)[1]];
    int acked = 0, lost = 0, repeated = 0;
    for (int s = 0; s < kSenders; ++s) {
        auto flags = senders[s].get();
        for (int i = 0; i < kEach; ++i) {
            auto key = "s" + std::to_string(s) + "-" + std::to_string(i);
            acked += flags[i];
            if (flags[i] && printed[key] == 0)
                ++lost;
            if (printed[key] > 1)
                repeated += printed[key] - 1;
        }
    }
    std::printf("torture: %d kills, %d of %d acknowledged, %d lost, %d repeated\n", kills, acked,
                kSenders * kEach, lost, repeated);
    EXPECT_EQ(lost, 0);
    EXPECT_LE(repeated, kills);
    EXPECT_GT(acked, kSenders * kEach * 9 / 10);
}

// A poll handing out a long backlog stops soon after SIGTERM: what it printed
// is marked, the rest stays queued, nothing is printed twice.
TEST(PollRoad, SigtermDuringABacklogStopsSoonAndKeepsTheRestQueued) {
    testsupport::TempHome home;
    constexpr int kQueued = 20000;
    auto root = common::core::kivery::kivery_dir();
    {
        auto db = common::msg::spool::open_spool("bak", root);
        ASSERT_TRUE(db);
        auto tx = common::msg::sqlite::Transaction::begin_immediate(*db);
        ASSERT_TRUE(tx);
        auto st = db->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', ?1, 1700000000)");
        ASSERT_TRUE(st);
        for (int i = 0; i < kQueued; ++i) {
            ASSERT_TRUE(st->bind(1, "m" + std::to_string(i)));
            ASSERT_TRUE(st->run());
            ASSERT_TRUE(st->reset());
        }
        ASSERT_TRUE(tx->commit());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t poll = spawn_zor({"poll", "bak"}, fds[1]);
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    std::vector<std::string> lines;
    char buf[256];
    Clock::time_point signalled{};
    while (std::fgets(buf, sizeof buf, in)) {
        lines.emplace_back(buf);
        if (lines.size() == 100) {
            ::kill(poll, SIGTERM);
            signalled = Clock::now();
        }
    }
    auto ended = Clock::now();
    std::fclose(in);
    int status = 0;
    ::waitpid(poll, &status, 0);
    ASSERT_NE(signalled, Clock::time_point{});
    EXPECT_LT(ended - signalled, 5s) << lines.size() << " lines";
    EXPECT_LT(lines.size(), std::size_t(kQueued) / 2);
    for (std::size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], "<EVENT type=\"msg\" from=\"bob\">m" + std::to_string(i) + "</EVENT>\n");
    auto pending = common::msg::spool::pending_count("bak", root);
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending + std::int64_t(lines.size()), kQueued);
}

// A poll waiting out a long --timeout used to go on until it ended: every
// stop signal ends the wait soon, and the perch is left as a closed one.
TEST(PollRoad, StopSignalsEndALongWaitAtOnce) {
    testsupport::TempHome home;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int null = ::open("/dev/null", O_WRONLY);
        pid_t poll = spawn_zor({"poll", "waits", "--timeout", "600000"}, null);
        ::close(null);
        ASSERT_TRUE(testsupport::wait_until_registered("waits", poll));
        std::this_thread::sleep_for(300ms);  // well inside its first wait
        auto signalled = Clock::now();
        ::kill(poll, sig);
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(poll, &status, WNOHANG)) == 0 && Clock::now() - signalled < 10s)
            std::this_thread::sleep_for(10ms);
        if (reaped == 0)
            kill_and_reap(poll);
        EXPECT_EQ(reaped, poll) << "still waiting 10 s after the signal";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_LT(Clock::now() - signalled, 10s);
        EXPECT_FALSE(testsupport::registered_pid("waits", common::core::kivery::kivery_dir()));
    }
}
