// The Psyche wrapper's own overhead per message, beside one bare process
// start (/bin/true): from the inner poll's output to the coding-agent CLI's
// start, plus from the CLI's answer to the REPLY's delivery. The inner poll
// and the CLI are stand-ins that answer at once; goal: overhead within 3x of
// the bare start.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/core/spawn.hpp"
#include "common/msg/listener.hpp"
#include "common/msg/send.hpp"
#include "live/wrapper/wrapper.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A private home with a live Self perch "bench" (this process): without it
// the wrapper's orphan check ends every pass before the message.
struct WrapperBenchHome {
    fs::path dir;
    WrapperBenchHome() {
        char tmpl[] = "/tmp/zor-wrapper-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("VER_EZUD", (dir / "home").c_str(), 1);
        namespace kivery = common::core::kivery;
        namespace records = common::core::records;
        auto self = records::InfoJson::make("bench", "listen", std::uint32_t(::getpid()), "", records::PerchState::Live,
                                          std::uint32_t(::getpid()), std::nullopt);
        fs::create_directories(kivery::perch_dir("bench"));
        (void)kivery::atomic_write_string(kivery::info_file("bench"), records::to_json(self));
        (void)kivery::atomic_write_string(kivery::ready_file("bench"), "");
    }
    ~WrapperBenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

constexpr const char* MESSAGE = "<EVENT type=\"msg\" from=\"bob\">how is the build going?</EVENT>\n";
constexpr const char* ANSWER = "Looked at it.\n[REPLY]\nGreen since the last commit.\n[/REPLY]\n";

// The four moments of one message: poll output handed over, CLI started,
// CLI answer handed over, next poll started (the REPLY has been delivered).
struct Moments {
    Clock::time_point polled, cli_started, answered, next_poll;
};

// One wrapper pass over one message; returns its moments.
Moments one_message() {
    Moments m;
    int polls = 0;
    live::wrapper::wrapper::Seams seams;
    seams.handoff_available = [] { return std::optional<fs::path>(); };
    seams.run_child = [&](const common::core::spawn::ChildSpec& spec)
        -> std::expected<common::core::spawn::CapturedOutput, common::core::spawn::ChildError> {
        if (spec.args[0] == "poll") {
            if (++polls == 1) {
                m.polled = Clock::now();
                return common::core::spawn::CapturedOutput{0, false, MESSAGE, "", 0};
            }
            m.next_poll = Clock::now();
            std::error_code ec;
            fs::remove(common::core::kivery::ready_file("bench-psyche"), ec);
            return common::core::spawn::CapturedOutput{0, false, "", "", 0};
        }
        m.cli_started = Clock::now();
        common::core::spawn::CapturedOutput answer{0, false, ANSWER, "", 0};
        m.answered = Clock::now();
        return answer;
    };
    (void)common::core::kivery::atomic_write_string(common::core::kivery::ready_file("bench-psyche"), "");
    live::wrapper::wrapper::WrapperState state("bench", 1200, 1, "bench-psyche-1-00-00", false, seams);
    state.hydrated_from_handoff = true;  // no fresh session: the pass alone is measured
    state.session_uuid = "11111111-2222-3333-4444-555555555555";
    state.run();
    return m;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run_overhead(benchmark::State& state) {
    one_message();  // the first pass creates the tracked worktree
    std::vector<double> before, after;
    for (auto _ : state) {
        auto m = one_message();
        before.push_back(seconds(m.cli_started - m.polled));
        after.push_back(seconds(m.next_poll - m.answered));
        state.SetIterationTime(before.back() + after.back());
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2] * 1e6;
    };
    state.counters["to_cli_us"] = median(before);
    state.counters["to_reply_us"] = median(after);
}

void BM_WrapperOverheadReplySpooled(benchmark::State& state) {
    WrapperBenchHome home;
    fs::create_directories(common::core::kivery::perch_dir("bench-psyche"));
    run_overhead(state);
}

// The REPLY goes live to bob's listening perch.
void BM_WrapperOverheadReplyLive(benchmark::State& state) {
    WrapperBenchHome home;
    fs::create_directories(common::core::kivery::perch_dir("bench-psyche"));
    auto listener = common::msg::listener::PerchListener::bind("bob", std::chrono::seconds(30));
    if (!listener) {
        state.SkipWithError(listener.error().c_str());
        return;
    }
    std::thread rx([&] {
        while (auto frame = listener->blocking_until(std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
            frame->ack();
            if (frame->payload().find("stop") != std::string::npos)
                break;
        }
    });
    run_overhead(state);
    (void)common::msg::send::deliver_body("bob", "bench", "stop");
    rx.join();
}

void BM_BareTrueStart(benchmark::State& state) {
    common::core::spawn::ChildSpec spec;
    spec.program = "/bin/true";
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = common::core::spawn::spawn_capture_no_inherit(spec);
        benchmark::DoNotOptimize(r);
        state.SetIterationTime(seconds(Clock::now() - t0));
    }
}

}  // namespace

// Fixed counts: a pass that ends early reads 0 s, and a time-driven count
// would then grow without end.
BENCHMARK(BM_BareTrueStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_WrapperOverheadReplySpooled)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_WrapperOverheadReplyLive)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);
