// A start of zor beside its floor: `zor --version` and /bin/true spawned in
// turns, so that the load of the machine weighs on both alike; the counters
// are the medians and their ratio (the goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Wall time of one run of `argv`, output to the null device; negative when it could not run.
double run_us(char* const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = 0;
    const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0 &&
                     ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return ran ? std::chrono::duration<double, std::micro>(end - start).count() : -1;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.empty() ? 0 : xs[xs.size() / 2];
}

void BM_ZorVersionBesideTrue(benchmark::State& state) {
    char true_path[] = "/bin/true";
    char zor_path[] = ZOR_BINARY;
    char version[] = "--version";
    char* const floor_argv[] = {true_path, nullptr};
    char* const zor_argv[] = {zor_path, version, nullptr};
    std::vector<double> floor, zor;
    for (auto _ : state) {
        const double t = run_us(floor_argv);
        const double z = run_us(zor_argv);
        if (t < 0 || z < 0) {
            state.SkipWithError("a start failed");
            break;
        }
        floor.push_back(t);
        zor.push_back(z);
        state.SetIterationTime((t + z) / 1e6);
    }
    const double t = median(floor);
    state.counters["true_us"] = t;
    state.counters["zor_us"] = median(zor);
    state.counters["ratio"] = t > 0 ? median(zor) / t : 0;
}
BENCHMARK(BM_ZorVersionBesideTrue)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
