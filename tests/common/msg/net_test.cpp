// Sending, the loopback listener and the socket layer under them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <atomic>
#include <future>
#include <set>
#include <sys/socket.h>
#include <thread>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/protocol.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/send.hpp"
#include "common/msg/spool.hpp"
#include "common/core/time.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/registry_probe.hpp"

namespace fs = std::filesystem;
namespace sock = platform::socket;
using namespace std::chrono_literals;
using common::msg::listener::PerchListener;
using Clock = std::chrono::steady_clock;

namespace {

struct NetTest : ::testing::Test {
    testsupport::TempHome home;
    fs::path kivery = common::core::kivery::kivery_dir();

    std::vector<common::msg::spool::SpoolRow> spooled(const std::string& id) {
        return common::msg::spool::peek_all(id, kivery).value_or(std::vector<common::msg::spool::SpoolRow>{});
    }
    // A raw client that stays connected (so the listener can see whose it is).
    sock::Socket raw_client(const PerchListener& l, const std::string& bytes) {
        auto c = sock::connect_with_timeout(l.address(), 2000ms);
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->write_all(bytes));
        return std::move(*c);
    }
    // The registry row of `id` pointing at a port where nothing listens, owned by `pid`.
    void register_dead_end(const std::string& id, std::uint32_t pid) {
        auto probe = sock::TcpListener::bind_loopback();
        auto addr = *probe->local_addr();
        probe->close();
        ASSERT_TRUE(common::msg::registry::register_agent(id, addr, kivery));
        auto db = common::msg::registry::open_registry(kivery);
        auto st = db->prepare("UPDATE agents SET pid = ?1 WHERE id = ?2");
        ASSERT_TRUE(st->bind_all(static_cast<std::int64_t>(pid), std::string_view(id)));
        ASSERT_TRUE(st->run());
    }
};

std::uint32_t reaped_pid() {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

// The payload of the next frame, answered; nothing when none came.
std::optional<std::string> take(std::optional<common::msg::listener::UnackedFrame> f) {
    if (!f)
        return std::nullopt;
    f->ack();
    return f->payload();
}

// What the listener answered on a raw client's connection: the ACK byte, an
// end of stream without it, or a reset.
enum class Answer { Ack, EndWithoutAck, Reset, Nothing };
Answer answer(sock::Socket& c, int wait_ms = 5000) {
    if (!sock::poll_readable(c.fd(), wait_ms))
        return Answer::Nothing;
    char b = 0;
    auto n = c.read_some(&b, 1);
    if (!n)
        return Answer::Reset;
    if (*n == 0)
        return Answer::EndWithoutAck;
    return b == common::msg::protocol::ACK ? Answer::Ack : Answer::Nothing;
}

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

TEST(SocketAddr, ParsesOnlyNumericAddresses) {
    EXPECT_EQ(sock::parse_socket_addr("127.0.0.1:80")->to_string(), "127.0.0.1:80");
    EXPECT_EQ(sock::parse_socket_addr("[::1]:9")->to_string(), "[::1]:9");
    for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:+1",
                            "1.2.3:4", "[::1:5", ""})
        EXPECT_FALSE(sock::parse_socket_addr(bad)) << bad;
    for (const char* lo : {"127.0.0.1:1", "127.3.4.5:1", "[::1]:1", "[::ffff:127.0.0.1]:1"})
        EXPECT_TRUE(sock::parse_socket_addr(lo)->is_loopback()) << lo;
    for (const char* far : {"10.0.0.1:1", "0.0.0.0:1", "[::]:1", "[::ffff:10.0.0.1]:1", "[2001:db8::1]:1"})
        EXPECT_FALSE(sock::parse_socket_addr(far)->is_loopback()) << far;
}

TEST_F(NetTest, BindRegistersLoopbackAddressAndCloseMarksPerchBusy) {
    fs::create_directories(common::core::kivery::perch_dir("alpha"));
    auto info = common::core::records::InfoJson::make("alpha", "listen", 1234, "sess", common::core::records::PerchState::Listener,
                                              77u, std::nullopt);
    auto text = common::core::records::to_json(info);
    text.insert(text.size() - 1, ",\"extra\":{\"k\":1}");
    testsupport::write_file(common::core::kivery::info_file("alpha"), text);
    {
        auto l = PerchListener::bind("alpha");
        ASSERT_TRUE(l) << l.error();
        auto addr = testsupport::registered_address("alpha", kivery);
        ASSERT_TRUE(addr);
        EXPECT_EQ(*addr, l->address().to_string());
        EXPECT_TRUE(addr->starts_with("127.0.0.1:"));
        EXPECT_NE(l->address().port, 0);
        EXPECT_EQ(testsupport::registered_pid("alpha", kivery), static_cast<std::uint32_t>(::getpid()));
    }
    EXPECT_FALSE(testsupport::registered_address("alpha", kivery));
    auto after = common::core::records::parse_info_json(*testsupport::read_file(common::core::kivery::info_file("alpha")));
    ASSERT_TRUE(after);
    auto expected = info;
    expected.pid = common::core::records::PidValue::Marker("BUSY");
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(testsupport::read_file(common::core::kivery::info_file("alpha"))->find("extra"), std::string::npos);
}

TEST_F(NetTest, CloseLeavesUnreadableRecordAloneAndReleasedListenerUntouched) {
    fs::create_directories(common::core::kivery::perch_dir("b"));
    testsupport::write_file(common::core::kivery::info_file("b"), "{not json");
    { auto l = PerchListener::bind("b"); }
    EXPECT_EQ(testsupport::read_file(common::core::kivery::info_file("b")), "{not json");
    {
        auto l = PerchListener::bind("b");
        l->release();
    }
    EXPECT_TRUE(testsupport::registered_address("b", kivery));
    EXPECT_FALSE(PerchListener::bind("../b"));
}

TEST_F(NetTest, LaterListenerOfAnIdWinsAndOnlyItsOwnCloseDeletesRow) {
    auto first = PerchListener::bind("dup");
    auto second = PerchListener::bind("dup");
    EXPECT_EQ(testsupport::registered_address("dup", kivery), second->address().to_string());
    { auto gone = std::move(*first); }  // not its row any more: it stays
    EXPECT_EQ(testsupport::registered_address("dup", kivery), second->address().to_string());
    { auto gone = std::move(*second); }
    EXPECT_FALSE(testsupport::registered_address("dup", kivery));

    // A row of the same address but another process is not ours either.
    auto third = PerchListener::bind("dup");
    auto db = common::msg::registry::open_registry(kivery);
    ASSERT_TRUE(db->exec("UPDATE agents SET pid = pid + 1 WHERE id = 'dup'"));
    { auto gone = std::move(*third); }
    EXPECT_TRUE(testsupport::registered_address("dup", kivery));
}

TEST_F(NetTest, WaitHonoursDeadlineAndPollTimeout) {
    // A wait that went wrong would last the other limit, far longer: `under`
    // lies between, with seconds to spare for a loaded machine.
    struct Case {
        std::chrono::milliseconds poll, deadline, at_least, under;
    } cases[] = {
        {10000ms, 100ms, 80ms, 5000ms},
        {10000ms, -50ms, 0ms, 5000ms},
        {150ms, 60000ms, 130ms, 30000ms},
    };
    for (const auto& c : cases) {
        auto l = PerchListener::bind("waiter", c.poll);
        auto start = Clock::now();
        EXPECT_FALSE(l->blocking_until(start + c.deadline));
        auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.under);
    }
}

TEST_F(NetTest, FrameWaitingBeforeTheWaitIsReturnedUnchanged) {
    auto l = PerchListener::bind("rx");
    auto c = raw_client(*l, be32(17) + "__REPLY_TO__:a\nb\n");
    EXPECT_EQ(take(l->blocking_until(Clock::now() + 2s)), "__REPLY_TO__:a\nb\n");
    EXPECT_EQ(answer(c), Answer::Ack);
}

// accept_one reads the waiting connection's frame, but never longer than its
// limit, and a connection that sends nothing is let go at the frame budget.
TEST_F(NetTest, AcceptOneTakesAWaitingFrameWithinItsLimit) {
    auto l = PerchListener::bind("rx");
    auto c = raw_client(*l, be32(3) + "hi\n");
    EXPECT_EQ(take(l->accept_one()), "hi\n");
    EXPECT_EQ(answer(c), Answer::Ack);

    // A limit not kept would wait out the whole frame budget: each bound
    // lies a second below it.
    using common::msg::listener::FRAME_DEADLINE;
    auto start = Clock::now();
    EXPECT_FALSE(l->accept_one(100ms));  // nobody connected
    EXPECT_LT(Clock::now() - start, FRAME_DEADLINE - 1s);

    auto silent = raw_client(*l, "");
    start = Clock::now();
    EXPECT_FALSE(l->accept_one(200ms));
    EXPECT_LT(Clock::now() - start, FRAME_DEADLINE - 1s);
    EXPECT_FALSE(l->accept_one());  // the same connection, read on until its budget ends
    auto took = Clock::now() - start;
    EXPECT_GE(took, FRAME_DEADLINE - 100ms);
    EXPECT_LT(took, FRAME_DEADLINE + 10s);
    EXPECT_NE(answer(silent), Answer::Ack);

    auto later = raw_client(*l, be32(6) + "later\n");
    EXPECT_EQ(take(l->accept_one()), "later\n");
}

TEST_F(NetTest, BadFramesGiveNothingAndListenerGoesOn) {
    auto l = PerchListener::bind("rx", 2000ms);
    using common::msg::protocol::MAX_MESSAGE_BYTES;
    using common::msg::protocol::ZOR_FRAME_BIT;
    for (const std::string& bad : {be32(MAX_MESSAGE_BYTES + 1), be32(ZOR_FRAME_BIT | (MAX_MESSAGE_BYTES + 1)),
                                   be32(1) + "\xFF", be32(50) + "only part"}) {
        auto c = raw_client(*l, bad);
        if (bad.size() > 5)
            ::shutdown(c.fd(), SHUT_WR);  // ends early, still connected
        EXPECT_FALSE(l->blocking_until(Clock::now() + 2s));
        EXPECT_NE(answer(c), Answer::Ack);
    }
    auto good = raw_client(*l, be32(3) + "ok\n");
    EXPECT_EQ(take(l->blocking_until(Clock::now() + 2s)), "ok\n");
}

TEST_F(NetTest, SlowOrSilentConnectionsHoldUpNobody) {
    // 200 connections that never send, and one that trickles its frame a
    // byte at a time, well inside any per-read limit.
    auto l = PerchListener::bind("rx", 200ms);
    std::vector<sock::Socket> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(raw_client(*l, ""));
        if (i % 50 == 49) {
            EXPECT_FALSE(l->blocking_until(Clock::now()));  // takes them off the backlog
        }
    }
    auto trickled = be32(12) + "trickled..\n";
    auto trickler = raw_client(*l, trickled.substr(0, 1));
    std::atomic<bool> stop = false;
    std::thread drip([&] {
        for (std::size_t i = 1; i < trickled.size() && !stop; ++i) {
            std::this_thread::sleep_for(500ms);
            if (!trickler.write_all(trickled.substr(i, 1)))
                break;
        }
    });
    EXPECT_FALSE(l->blocking_until(Clock::now() + 300ms));  // all of them accepted by now

    auto good = raw_client(*l, be32(3) + "ok\n");
    auto start = Clock::now();
    std::optional<std::string> got;
    while (!got && Clock::now() - start < 20s)
        got = take(l->blocking_until(Clock::now() + 1s));
    EXPECT_EQ(got, "ok\n");
    EXPECT_LT(Clock::now() - start, common::msg::listener::FRAME_DEADLINE);
    EXPECT_EQ(answer(good), Answer::Ack);

    // The trickler has one deadline for its whole frame: let go unread.
    while (Clock::now() - start < common::msg::listener::FRAME_DEADLINE + 4s) {
        auto f = l->blocking_until(Clock::now() + 1s);
        EXPECT_FALSE(f) << f->payload();
    }
    EXPECT_NE(answer(trickler, 0), Answer::Ack);
    EXPECT_NE(answer(idle.front(), 0), Answer::Ack);
    stop = true;
    drip.join();
}

TEST_F(NetTest, ConnectionFromAnotherUserIsDropped) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a 'nobody' user to connect as another uid";
    auto l = PerchListener::bind("guarded", 3000ms);
    auto addr = l->address();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        auto c = sock::connect_with_timeout(addr, 2000ms);
        if (!c || !common::msg::protocol::write_message(*c, "alpha", "forged"))
            ::_exit(3);
        char b = 1;
        (void)!::write(ready[1], &b, 1);
        sock::poll_readable(c->fd(), 5000);  // stay connected until the listener has judged us
        ::_exit(0);
    }
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    EXPECT_FALSE(l->blocking_until(Clock::now() + 3s));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
    auto own = raw_client(*l, be32(3) + "ok\n");
    EXPECT_EQ(take(l->blocking_until(Clock::now() + 2s)), "ok\n");
}

TEST_F(NetTest, DeliverToListeningPerchSendsOneFrame) {
    auto l = PerchListener::bind("target", 30s);
    auto got = std::async(std::launch::async, [&] { return take(l->blocking_until(Clock::now() + 30s)); });
    EXPECT_EQ(common::msg::send::deliver_body_inner("target", "alpha", "hi\nthere"), common::msg::send::Delivery::Live);
    EXPECT_EQ(got.get(), "__REPLY_TO__:alpha\nhi\nthere\n");
    auto anon = std::async(std::launch::async, [&] { return take(l->blocking_until(Clock::now() + 30s)); });
    EXPECT_EQ(common::msg::send::deliver_body_anonymous("target", "plain"), common::msg::send::Delivery::Live);
    EXPECT_EQ(anon.get(), "plain\n");
    EXPECT_TRUE(spooled("target").empty());
}

// The origin bit leaves the length word on the listener's side and travels on
// with the frame; the sender is answered the same way for both.
TEST_F(NetTest, ListenerPassesTheOriginOnAndAnswersBoth) {
    using common::msg::protocol::Origin;
    auto l = PerchListener::bind("origin", 30s);
    for (Origin origin : {Origin::Agent, Origin::Zor}) {
        auto got = std::async(std::launch::async, [&] {
            auto f = l->blocking_until(Clock::now() + 30s);
            if (f)
                f->ack();
            return f ? std::optional(f->frame()) : std::nullopt;
        });
        EXPECT_EQ(common::msg::send::deliver_body_inner("origin", "", "<EVENT type=\"x\">y</EVENT>", origin),
                  common::msg::send::Delivery::Live);
        auto frame = got.get();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, "<EVENT type=\"x\">y</EVENT>\n");
        EXPECT_EQ(frame->origin, origin);
    }
    EXPECT_TRUE(spooled("origin").empty());
}

TEST_F(NetTest, SenderIsAnsweredOnlyOnceTheFrameIsKept) {
    // A listener that reads the frame but is gone before keeping it (a poll
    // killed before its print) must not leave the sender believing it
    // arrived: the sender spools it.
    using common::msg::send::Delivery;
    auto l = PerchListener::bind("keeper", 30s);
    auto sent = std::async(std::launch::async, [] { return common::msg::send::deliver_body_inner("keeper", "s", "m"); });
    auto frame = l->blocking_until(Clock::now() + 30s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);  // read, but not answered yet
    frame.reset();  // dropped unanswered
    EXPECT_EQ(sent.get(), Delivery::Spooled);
    auto rows = spooled("keeper");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "m");

    // Withdrawn by a sender that gave up: never handed out, so never twice.
    auto late = raw_client(*l, be32(5) + "late\n");
    late.set_abortive_close();
    late.close();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(l->blocking_until(Clock::now() + 300ms));
}

TEST_F(NetTest, UnregisteredTargetIsSpooledAndPerchExistsFollowsInfoJson) {
    EXPECT_EQ(common::msg::send::deliver_body("nobody", "alpha", "queued"), common::msg::send::Delivery::Spooled);
    auto rows = spooled("nobody");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alpha");
    EXPECT_EQ(rows[0].body, "queued");
    EXPECT_TRUE(fs::exists(common::core::kivery::perch_dir("nobody") / ".has-messages"));
    EXPECT_FALSE(common::msg::send::perch_exists("nobody"));
    testsupport::write_file(common::core::kivery::info_file("nobody"), "{}");
    EXPECT_TRUE(common::msg::send::perch_exists("nobody"));

    EXPECT_FALSE(common::msg::send::deliver_body("../escape", "alpha", "x"));
    EXPECT_FALSE(fs::exists(kivery.parent_path() / "escape"));
}

TEST_F(NetTest, UnreachableListenerRowGoesOnlyWhenItsProcessIsDead) {
    register_dead_end("stale", reaped_pid());
    EXPECT_EQ(common::msg::send::deliver_body("stale", "s", "m1"), common::msg::send::Delivery::Spooled);
    EXPECT_FALSE(testsupport::registered_address("stale", kivery));
    EXPECT_EQ(spooled("stale").size(), 1u);

    register_dead_end("busy", static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(common::msg::send::deliver_body("busy", "s", "m2"), common::msg::send::Delivery::Spooled);
    EXPECT_TRUE(testsupport::registered_address("busy", kivery));
    EXPECT_EQ(spooled("busy").size(), 1u);
}

TEST_F(NetTest, UnusableOrRemoteAddressIsNeverDialled) {
    // Dialling the remote address would wait out the connect time-out.
    auto l = PerchListener::bind("far");
    auto db = common::msg::registry::open_registry(kivery);
    for (const std::string& address : {std::string("not an address"), "10.255.255.1:" + std::to_string(l->address().port)}) {
        auto st = db->prepare("UPDATE agents SET address = ?1 WHERE id = 'far'");
        ASSERT_TRUE(st->bind(1, std::string_view(address)));
        ASSERT_TRUE(st->run());
        auto start = Clock::now();
        EXPECT_EQ(common::msg::send::deliver_body("far", "s", address), common::msg::send::Delivery::Spooled);
        EXPECT_LT(Clock::now() - start, 1500ms) << address;  // no connect attempt to wait on
        EXPECT_EQ(testsupport::registered_address("far", kivery), address);
    }
    EXPECT_EQ(spooled("far").size(), 2u);
}

TEST_F(NetTest, FramesQueuedAtCloseLandInTheOwnSpool) {
    std::vector<sock::Socket> queued;
    {
        auto l = PerchListener::bind("closing");
        for (int i = 0; i < 3; ++i) {
            auto payload = common::msg::protocol::format_payload(i == 2 ? "" : "peer", "backlog " + std::to_string(i));
            auto word = static_cast<std::uint32_t>(payload.size()) | (i == 1 ? common::msg::protocol::ZOR_FRAME_BIT : 0);
            queued.push_back(raw_client(*l, be32(word) + payload));
        }
    }
    auto rows = spooled("closing");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].from_id, "peer");
    EXPECT_EQ(rows[0].body, "backlog 0");
    EXPECT_EQ(rows[2].from_id, "");
    EXPECT_EQ(rows[2].body, "backlog 2");
    using common::msg::protocol::Origin;  // zor's own text stays its own in the spool
    EXPECT_EQ((std::vector{rows[0].origin, rows[1].origin, rows[2].origin}),
              (std::vector{Origin::Agent, Origin::Zor, Origin::Agent}));
    for (auto& c : queued)  // each sender is answered: its frame is kept
        EXPECT_EQ(answer(c), Answer::Ack);
}

TEST_F(NetTest, SenderThatIsNeverReadSpoolsInsteadOfLosing) {
    auto l = PerchListener::bind("stuck");
    l->release();  // keep the row; nobody accepts
    auto start = Clock::now();
    EXPECT_EQ(common::msg::send::deliver_body("stuck", "s", "waiting"), common::msg::send::Delivery::Spooled);
    EXPECT_GE(Clock::now() - start, common::msg::send::ACK_TIMEOUT - 100ms);
    auto rows = spooled("stuck");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "waiting");
    EXPECT_FALSE(l->blocking_until(Clock::now()));  // the withdrawn frame is not taken twice
}

namespace {

// Stands in for whatever bound a port after our listener: takes one
// connection within `wait` and reports whether a whole frame arrived.
bool squatter_took_a_frame(sock::TcpListener& squatter, std::chrono::milliseconds wait) {
    if (!sock::poll_readable(squatter.fd(), static_cast<int>(wait.count())))
        return false;
    auto conn = squatter.accept();  // one is queued: this does not wait
    if (!conn)
        return false;
    (void)conn->socket.set_read_timeout(2000ms);
    return common::msg::protocol::read_message(conn->socket).has_value();
}

}  // namespace

// A row proves its listener only as a record proves its process: a pid that
// ended (a zombie too: an init that does not reap keeps it), or one that
// started after the row was written, is no listener, and whatever binds its
// port since must not get the frame.
TEST_F(NetTest, RowOfADeadListenerIsDroppedBeforeItsPortIsDialled) {
    testsupport::Zombie zombie;
    testsupport::SleepingChild younger;
    std::string hour_ago;  // a time the registry's text tells to the second
    {
        testsupport::TzGuard tz("<-08>8");
        hour_ago = common::core::time::format_timestamp_at(std::time(nullptr) - 3600);
    }
    struct Case {
        const char* what;
        std::uint32_t pid;
        std::optional<std::string> started;
    };
    const Case cases[] = {
        {"reaped", reaped_pid(), std::nullopt},
        {"zombie", zombie.pid(), std::nullopt},
        {"started after the row", younger.pid(), hour_ago},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto squatter = sock::TcpListener::bind_loopback();
        ASSERT_TRUE(squatter);
        ASSERT_TRUE(common::msg::registry::register_agent("gone", *squatter->local_addr(), kivery));
        auto db = common::msg::registry::open_registry(kivery);
        auto st = db->prepare("UPDATE agents SET pid = ?1, started = coalesce(?2, started) WHERE id = 'gone'");
        ASSERT_TRUE(st->bind(1, static_cast<std::int64_t>(c.pid)));
        if (c.started) {
            ASSERT_TRUE(st->bind(2, std::string_view(*c.started)));
        }
        ASSERT_TRUE(st->run());

        auto took = std::async(std::launch::async, [&] { return squatter_took_a_frame(*squatter, 1500ms); });
        EXPECT_EQ(common::msg::send::deliver_body_inner("gone", "s", "for gone only"),
                  common::msg::send::Delivery::Spooled);
        EXPECT_FALSE(took.get());
        EXPECT_FALSE(testsupport::registered_address("gone", kivery));
        auto rows = spooled("gone");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].body, "for gone only");
        ASSERT_TRUE(common::msg::spool::drain_all("gone", kivery));
    }
}

TEST_F(NetTest, ListenerOfAnotherUserIsNeverSentTheFrame) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a 'nobody' user to listen as another uid";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        auto squatter = sock::TcpListener::bind_loopback();
        if (!squatter)
            ::_exit(3);
        std::uint16_t port = squatter->local_addr()->port;
        (void)!::write(report[1], &port, sizeof port);
        char took = squatter_took_a_frame(*squatter, 4000ms) ? 1 : 0;
        (void)!::write(report[1], &took, 1);
        ::_exit(0);
    }
    std::uint16_t port = 0;
    ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    auto addr = *sock::parse_socket_addr("127.0.0.1:" + std::to_string(port));
    // The row names a live process, as after a crash whose pid was reused.
    ASSERT_TRUE(common::msg::registry::register_agent("squatted", addr, kivery));
    auto db = common::msg::registry::open_registry(kivery);
    auto st = db->prepare("UPDATE agents SET pid = ?1 WHERE id = 'squatted'");
    ASSERT_TRUE(st->bind(1, static_cast<std::int64_t>(pid)));
    ASSERT_TRUE(st->run());

    EXPECT_EQ(common::msg::send::deliver_body_inner("squatted", "s", "secret"), common::msg::send::Delivery::Spooled);
    char took = 1;
    EXPECT_EQ(::read(report[0], &took, 1), 1);
    EXPECT_EQ(took, 0) << "the other user's listener read the frame";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(report[0]);
    ::close(report[1]);
    EXPECT_EQ(spooled("squatted").size(), 1u);
}

// A reader of an older build refuses a frame of zor's own by its length word
// and leaves the payload unread; the sender must see that and spool.
TEST_F(NetTest, ZorFrameRefusedByAnOlderReaderIsSpooled) {
    auto old_reader = sock::TcpListener::bind_loopback();
    ASSERT_TRUE(old_reader);
    ASSERT_TRUE(common::msg::registry::register_agent("older", *old_reader->local_addr(), kivery));
    std::thread t([&] {
        if (!sock::poll_readable(old_reader->fd(), 5000))
            return;
        auto conn = old_reader->accept();
        char word[4];
        std::size_t got = 0;
        while (conn && got < 4) {
            auto n = conn->socket.read_some(word + got, 4 - got);
            if (!n || *n == 0)
                break;
            got += *n;
        }
    });  // "Message too large": closed with the payload unread
    const std::string envelope = "<EVENT type=\"commune\" timestamp=\"t\">update</EVENT>";
    EXPECT_EQ(common::msg::send::deliver_own("older", "", envelope), common::msg::send::Delivery::Spooled);
    t.join();
    auto rows = spooled("older");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, envelope);
    EXPECT_EQ(rows[0].origin, common::msg::protocol::Origin::Zor);
}

// A listener that stops taking bytes (a poll under SIGSTOP) fills the socket
// buffers: a frame larger than they hold must not block its sender beyond the
// one deadline over write and ACK. The frame is withdrawn and spooled.
TEST_F(NetTest, LargeFrameToAStalledListenerIsSpooledWithinTheAckWindow) {
    auto stalled = sock::TcpListener::bind_loopback();  // connections wait in its backlog, never read
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(common::msg::registry::register_agent("stalled", *stalled->local_addr(), kivery));
    const std::string big(12u << 20, 'x');
    auto start = Clock::now();
    auto sent = std::async(std::launch::async, [&] { return common::msg::send::deliver_body("stalled", "s", big); });
    // The live road's own limit, then the 12 MB spool write, which a loaded
    // machine may take long over: a write held for ever never ends.
    const auto live_road = common::msg::send::CONNECT_TIMEOUT + common::msg::send::ACK_TIMEOUT;
    ASSERT_EQ(sent.wait_for(live_road + 60s), std::future_status::ready) << "the write blocked past the deadline";
    EXPECT_EQ(sent.get(), common::msg::send::Delivery::Spooled);
    EXPECT_GE(Clock::now() - start, common::msg::send::ACK_TIMEOUT - 100ms);
    auto rows = spooled("stalled");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body.size(), big.size());

    // A shorter patience bounds the whole live road the same way: 500 ms
    // here, where one not kept waits out the whole ACK window.
    start = Clock::now();
    const common::msg::send::Patience brief{200ms, 300ms};
    EXPECT_EQ(common::msg::send::deliver_body("stalled", "s", "small", brief), common::msg::send::Delivery::Spooled);
    EXPECT_LT(Clock::now() - start, common::msg::send::ACK_TIMEOUT);
    EXPECT_EQ(spooled("stalled").size(), 2u);
}

// Neither road: no listener and a spool that is a planted link. The outcome
// says so and why; the link's target is left as it was.
TEST_F(NetTest, MessageNeitherDeliveredNorSpooledIsReportedLost) {
    testsupport::TempDir elsewhere;
    const fs::path decoy = elsewhere.path() / "decoy.db";
    testsupport::write_file(decoy, "not yours");
    fs::create_directories(kivery / "linked");
    fs::create_symlink(decoy, kivery / "linked" / "spool.db");
    for (auto sent : {common::msg::send::deliver_body("linked", "s", "m"),
                      common::msg::send::deliver_own("linked", "", "<EVENT type=\"commune\">x</EVENT>")}) {
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().find("no listener registered"), std::string::npos) << sent.error();
        EXPECT_NE(sent.error().find("a symbolic link"), std::string::npos) << sent.error();
    }
    EXPECT_EQ(testsupport::read_file(decoy), "not yours");
    auto invalid = common::msg::send::deliver_body("../x", "s", "m");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid target id '../x'");
}
