// `zor send` to a poll that is stopped (SIGSTOP) after it registered: a
// message larger than the socket buffers must not hold the sender past the
// ACK window. It is spooled, and the poll prints it once when it goes on.

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/msg/send.hpp"
#include "support/child.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SendDeadline, StoppedListenerGetsALargeMessageSpooledWithinTheAckWindow) {
    testsupport::TempHome home;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t poll = testsupport::spawn_zor({"poll", "big", "--setup", "--psyche", "--once", "--timeout", "5000"}, out[1]);
    ::close(out[1]);
    std::string printed;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            printed.append(buf, std::size_t(n));
    });
    const auto ready = common::core::kivery::ready_file("big");
    for (auto until = std::chrono::steady_clock::now() + 60s; !fs::exists(ready) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(ready));
    // Stopped in its wait, not inside a spool transaction or opening (which
    // would hold the spool's locks, and the sender's spooling with them).
    ASSERT_TRUE(testsupport::stop_while_it_waits(poll));

    // The live road's own limit; then the sender reads 12 MB and writes them
    // to the spool, which a loaded machine may take long over. A sender held
    // for ever is not done at all.
    const auto live_road = common::msg::send::CONNECT_TIMEOUT + common::msg::send::ACK_TIMEOUT;
    const auto bound = live_road + 60s;
    testsupport::RunOptions o;
    o.stdin_text = std::string(12u << 20, 'y');
    o.timeout = bound + 30s;
    const auto start = std::chrono::steady_clock::now();
    auto sent = testsupport::run_zor({"send", "big", "bob"}, o);
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(poll, SIGCONT);

    EXPECT_FALSE(sent.timed_out) << "the sender blocked on a listener that takes nothing";
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(sent.err.starts_with("QUEUED: big")) << sent.err;
    EXPECT_LT(took, bound);

    // Going on, the poll hands the spooled message out once (--once: then it ends).
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         ::waitpid(poll, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    if (::kill(poll, 0) == 0) {
        ADD_FAILURE() << "the poll never printed the spooled message";
        ::kill(poll, SIGKILL);
        ::waitpid(poll, &status, 0);
    }
    reader.join();
    ::close(out[0]);
    const std::string line = "<EVENT type=\"msg\" from=\"bob\">" + o.stdin_text + "</EVENT>\n";
    EXPECT_EQ(printed.size(), line.size());
    EXPECT_TRUE(printed == line) << "printed " << printed.size() << " bytes, not the message once";
}
