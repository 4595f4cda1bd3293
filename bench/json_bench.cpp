// The one JSON reader on inputs as wide as a hook may be handed: one object
// of N keys against an array of N members of the same size. Goal: linear in
// the input, the object within a few times the array at every N. The reader
// found each key by walking the keys before it: 80,000 keys (1.3 MB) took
// 11.7 s where the array took 0.041 s, and 430,000 keys, a hook input just
// under its 4 MB cap, kept `hook-prompt` busy for 555 s. Now (a busy shared
// machine) 524,288 keys read in about 0.5 s, the array in 0.2 s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/core/json.hpp"

namespace {

// {"k0000000":0,"k0000001":1,...} as an object, or the same bytes but the
// braces as an array ["k0000000",0,...]: keys of one width, so the two match.
std::string members(std::int64_t n, bool object) {
    std::string text = object ? "{" : "[";
    for (std::int64_t i = 0; i < n; ++i) {
        if (i)
            text += ',';
        text += "\"k" + std::to_string(10000000 + i).substr(1) + (object ? "\":" : "\",") + std::to_string(i);
    }
    return text + (object ? "}" : "]");
}

void run_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto doc = common::core::json::parse_strict(text);
        if (!doc)
            state.SkipWithError(doc.error().c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}

void BM_ParseWideObject(benchmark::State& state) { run_parse(state, members(state.range(0), true)); }
void BM_ParseLongArray(benchmark::State& state) { run_parse(state, members(state.range(0), false)); }

}  // namespace

BENCHMARK(BM_ParseWideObject)->RangeMultiplier(4)->Range(1 << 10, 1 << 19)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ParseLongArray)->RangeMultiplier(4)->Range(1 << 10, 1 << 19)->Unit(benchmark::kMillisecond)->Complexity();
