// Messaging speed: one frame through deliver_body to a bound listener and out
// of accept_one (median under 150 us), spool enqueue, and draining 10,000
// queued messages, each with per-message figures.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/core/kivery.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/send.hpp"
#include "common/msg/spool.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A private home tree for the run, removed at the end.
struct BenchHome {
    // Created by mkdtemp; VER_EZUD points at its "home" subdirectory, so every path derived from
    // that variable stays inside this tree.
    fs::path dir;
    BenchHome() {
        // mkdtemp replaces the trailing XXXXXX of this writable buffer in place and creates the
        // directory.
        char tmpl[] = "/tmp/zor-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("VER_EZUD", (dir / "home").c_str(), 1);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Partially reorders the caller's samples. For an even count it takes the upper middle, so four
// samples yield the third smallest. Empty input gives 0.
double median_us(std::vector<double>& samples) {
    if (samples.empty())
        return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

void BM_DeliverRoundTrip(benchmark::State& state) {
    BenchHome home;
    auto listener = common::msg::listener::PerchListener::bind("bench-rx");
    if (!listener) {
        state.SkipWithError(listener.error().c_str());
        return;
    }
    // The receiver acks each frame and stops on a payload of exactly "stop\n" or when accept_one
    // yields nothing. It captures listener by reference, so it must be joined before listener
    // leaves scope.
    std::thread rx([&] {
        while (auto frame = listener->accept_one()) {
            frame->ack();
            if (frame->payload() == "stop\n")
                break;
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        // Each call is timed on its own so that a median can be taken beside the framework's
        // average.
        auto t0 = Clock::now();
        (void)common::msg::send::deliver_body("bench-rx", "bench-tx", "ping");
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    (void)common::msg::send::deliver_body_anonymous("bench-rx", "stop");
    rx.join();
    double med = median_us(samples);
    state.counters["median_us"] = med;
    std::printf("deliver_body round trip: median %.1f us per frame (budget 150 us) %s\n", med,
                med < 150 ? "OK" : "OVER BUDGET");
}
BENCHMARK(BM_DeliverRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SpoolEnqueue(benchmark::State& state) {
    BenchHome home;
    // Taken only after BenchHome has set VER_EZUD.
    auto root = common::core::kivery::kivery_dir();
    std::vector<double> samples;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!common::msg::spool::spool_message("bench-q", "bench-tx", "a queued message body", root))
            state.SkipWithError("enqueue failed");
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double med = median_us(samples);
    state.counters["median_us_per_msg"] = med;
    std::printf("spool enqueue: median %.1f us per message\n", med);
}
BENCHMARK(BM_SpoolEnqueue)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Each timed iteration drains a spool that is refilled by 10,000 direct inserts while timing is
// paused.
void BM_SpoolDrain10k(benchmark::State& state) {
    constexpr int kMessages = 10000;
    BenchHome home;
    auto root = common::core::kivery::kivery_dir();
    double total_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The scope closes the statement, transaction and database handle before the drain
            // opens the spool itself.
            auto db = common::msg::spool::open_spool("bench-d", root);
            // One immediate transaction wraps all 10,000 inserts, which are committed once at the
            // end.
            auto tx = common::msg::sqlite::Transaction::begin_immediate(*db);
            auto st = db->prepare(
                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, 0)");
            for (int i = 0; i < kMessages; ++i) {
                (void)st->bind_all(std::string_view("bench-tx"), std::string_view("a queued message body"),
                                   std::int64_t{1700000000});
                (void)st->run();
                (void)st->reset();
            }
            (void)tx->commit();
        }
        state.ResumeTiming();
        auto t0 = Clock::now();
        // The callback reports how many rows it was handed, so a full drain returns exactly
        // kMessages.
        auto drained = common::msg::spool::drain_through(
            "bench-d", root, [](const std::vector<common::msg::spool::SpoolRow>& rows) { return rows.size(); });
        total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!drained || *drained != kMessages)
            state.SkipWithError("drain lost messages");
    }
    // Averages over iterations, then per message: 5 iterations totalling 250,000 us give 5.00 us.
    double per_msg = total_us / static_cast<double>(state.iterations()) / kMessages;
    state.counters["us_per_msg"] = per_msg;
    std::printf("spool drain of %d messages: %.2f us per message\n", kMessages, per_msg);
}
BENCHMARK(BM_SpoolDrain10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
