// Tracked store on the path of every save: ensuring an existing agent worktree
// (alone and among a hundred), committing one small file into it, and a whole warm `zor live context-save`
// process. Goals: under 15 ms and 30 ms (limit 500 ms); the commit took 61 ms
// before it shared the save's stamp and lost the hostname child and git's
// automatic maintenance (16 children per save then, at most 6 now).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/core/spawn.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"

namespace fs = std::filesystem;

namespace {

// A private home tree and git config for the whole run, removed at exit.
struct BenchHome {
    fs::path root;
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "zor-bench-tracked-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        fs::create_directories(root / "home");
        fs::create_directories(root / "user");
        fs::create_directories(root / "work");
        std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@zor.invalid\n";
        ::setenv("VER_EZUD", (root / "home").c_str(), 1);
        ::setenv("HOME", (root / "user").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        fs::current_path(root / "work");
    }
    ~BenchHome() {
        std::error_code ec;
        fs::current_path(root.parent_path(), ec);
        fs::remove_all(root, ec);
    }
};

BenchHome& bench_home() {
    static BenchHome h;
    return h;
}

void BM_EnsureExistingAgentWorktree(benchmark::State& state) {
    bench_home();
    if (!common::tracked::store::ensure_agent_worktree("bench_agent")) {
        state.SkipWithError("worktree could not be created");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(common::tracked::store::ensure_agent_worktree("bench_agent"));
}

// The same in a store of a hundred agents: every call reads the seed's refs,
// logs and worktree entries for links and stale entries without git, so the
// cost must stay small as the store grows.
void BM_EnsureExistingAgentWorktreeAmongMany(benchmark::State& state) {
    bench_home();
    for (int i = 0; i < 100; ++i)
        if (!common::tracked::store::ensure_agent_worktree("many_" + std::to_string(i))) {
            state.SkipWithError("worktree could not be created");
            return;
        }
    for (auto _ : state)
        benchmark::DoNotOptimize(common::tracked::store::ensure_agent_worktree("many_7"));
    state.SetLabel("goal under 15 ms");
}

void BM_CommitAgentPayloadSmallFile(benchmark::State& state) {
    bench_home();
    auto wt = common::tracked::store::ensure_agent_worktree("bench_agent");
    if (!wt) {
        state.SkipWithError("worktree could not be created");
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(*wt / "live_context.md") << "# context " << ++n << "\n";
        state.ResumeTiming();
        auto r = common::tracked::commit::commit_agent_payload("bench_agent", {"live_context.md"},
                                                       "context-save: bench_agent live_context");
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
    }
    state.SetLabel("earlier 61 ms; goal under 30 ms");
}

// The whole command, from a repository with an origin, after a first save made
// the worktree: what an agent waits for.
void BM_ContextSaveProcessWarm(benchmark::State& state) {
    const fs::path repo = bench_home().root / "work" / "repo";
    static const bool made = [&] {  // once for every repetition
        fs::create_directories(repo);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"init", "-q", "-b", "main"}, {"commit", "-q", "--allow-empty", "-m", "first"},
              {"remote", "add", "origin", "https://example.invalid/repo.git"}}) {
            common::core::spawn::ChildSpec git;
            git.program = "/usr/bin/git";
            git.args = {"-C", repo.string()};
            git.args.insert(git.args.end(), args.begin(), args.end());
            auto r = common::core::spawn::spawn_capture_no_inherit(git);
            if (!r || r->exit_code != 0)
                return false;
        }
        return true;
    }();
    if (!made) {
        state.SkipWithError("bench repository setup failed");
        return;
    }
    const fs::path before = fs::current_path();
    fs::current_path(repo);
    auto save = [](std::uint64_t n) {
        common::core::spawn::ChildSpec spec;
        spec.program = ZOR_BINARY;
        spec.args = {"live", "context-save", "bench_saver", "context", std::to_string(n)};
        auto r = common::core::spawn::spawn_capture_no_inherit(spec);
        return r && r->exit_code == 0;
    };
    std::uint64_t n = 0;
    if (!save(++n)) {
        state.SkipWithError("context-save failed");
    } else {
        for (auto _ : state)
            if (!save(++n)) {
                state.SkipWithError("context-save failed");
                break;
            }
    }
    fs::current_path(before);
}

}  // namespace

BENCHMARK(BM_EnsureExistingAgentWorktree)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EnsureExistingAgentWorktreeAmongMany)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CommitAgentPayloadSmallFile)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ContextSaveProcessWarm)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)
    ->ReportAggregatesOnly(true);
