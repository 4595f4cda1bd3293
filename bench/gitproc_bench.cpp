// Child-process and stamp costs: stamp_in on a repository (two git probes, side by side),
// and one captured spawn of /bin/true beside a bare posix_spawn + waitpid of
// it, the floor the spawner should stay within 1.5x of.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/spawn.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/stamp.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// A repository with one commit in a private tree; git reads only our config.
const fs::path& bench_repo() {
    static const fs::path repo = [] {
        std::string tmpl = (fs::temp_directory_path() / "zor-gitproc-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        fs::path root(tmpl);
        std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@zor.invalid\n";
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("VER_EZUD", (root / "home").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("COMPUTERNAME", "bench", 1);  // time the git probes, not the hostname command
        fs::path repo = root / "repo";
        fs::create_directories(repo);
        using common::tracked::git::run_git;
        std::chrono::seconds limit(30);
        if (!run_git({"-C", repo.string(), "init", "-q", "-b", "main"}, std::nullopt, limit) ||
            !run_git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "bench: first"}, std::nullopt, limit))
            throw std::runtime_error("bench repository setup failed");
        static const fs::path cleanup = root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(cleanup, ec);
        });
        return repo;
    }();
    return repo;
}

void BM_StampIn(benchmark::State& state) {
    const auto& repo = bench_repo();
    for (auto _ : state) {
        auto s = common::tracked::stamp::stamp_in(repo);
        if (!s.head_sha) state.SkipWithError("stamp found no head");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_StampIn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SpawnCaptureTrue(benchmark::State& state) {
    common::core::spawn::ChildSpec spec;
    spec.program = "/bin/true";
    for (auto _ : state) {
        auto r = common::core::spawn::spawn_capture_no_inherit(spec);
        if (!r || r->exit_code != 0) state.SkipWithError("spawn failed");
    }
}
BENCHMARK(BM_SpawnCaptureTrue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PosixSpawnTrueFloor(benchmark::State& state) {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawnTrueFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
