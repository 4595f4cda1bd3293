/*
 * Builds a ChildSpec for the platform spawner from a program, its arguments and an environment,
 * and turns the spawner's ChildError codes into fixed texts. A captured run gets its time limit
 * from the ZOZ-independent CLI timeout setting, which is read from the environment at each call.
 * The file also builds what a child receives. with_values places a "--" before positional values
 * that start with '-'. with_env sets one variable in an otherwise unchanged list.
 */
#include "common/core/spawn.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace common::core::spawn {

std::chrono::seconds cli_run_timeout() {
    // One 365-day year is 31536000 seconds. from_chars accepts no sign, blank, suffix or fraction,
    // so "90s", " 90" and "+90" all fall back to the default, as do "0" and "31536001".
    constexpr std::uint64_t YEAR_SECS = 365ull * 24 * 3600;
    const char* raw = std::getenv(std::string(CLI_RUN_TIMEOUT_ENV).c_str());
    if (!raw || !*raw)
        return DEFAULT_CLI_RUN_TIMEOUT;
    const std::string_view text(raw);
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec != std::errc() || end != text.data() + text.size() || secs == 0 || secs > YEAR_SECS)
        return DEFAULT_CLI_RUN_TIMEOUT;
    return std::chrono::seconds(secs);
}

std::string describe(const ChildError& e) {
    using F = ChildFailure;
    switch (e.what) {
        case F::StdoutPipe: return std::string(ERR_STDOUT_PIPE);
        case F::StderrPipe: return std::string(ERR_STDERR_PIPE);
        case F::StdinPipe: return "pipe (stdin) failed";
        case F::Attributes: return std::string(ERR_ATTRIBUTES);
        case F::FileActions: return std::string(ERR_FILE_ACTIONS);
        case F::Start: return std::string(ERR_START);
        case F::Fork: return std::string(ERR_FORK);
        case F::Io: return std::string(ERR_WAIT);
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return std::string(ERR_START);
}

namespace {

ChildSpec plain_spec(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvList& env) {
    ChildSpec spec;
    spec.program = program.string();
    spec.args = args;
    // An empty list leaves spec.env unset, so only a non-empty list becomes the child's whole
    // environment.
    if (!env.empty())
        spec.env = env;
    return spec;
}

}  // namespace

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env) {
    ChildSpec spec = plain_spec(program, args, env);
    // A child that never ends must not hold its caller for ever.
    spec.time_limit = cli_run_timeout();
    auto run = spawn_capture_no_inherit(spec);
    if (!run)
        return std::unexpected(describe(run.error()));
    return std::move(*run);
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args,
                                                                   const EnvList& env) {
    auto pid = spawn_detached_unix(plain_spec(program, args, env));
    if (!pid)
        return std::unexpected(describe(pid.error()));
    return *pid;
}

EnvList with_env(EnvList env, std::string_view name, std::string_view value) {
    for (auto& [k, v] : env) {
        if (k == name) {
            v = value;
            // The first matching pair is changed and the scan stops there, so a later duplicate of
            // `name` keeps its old value.
            return env;
        }
    }
    env.emplace_back(std::string(name), std::string(value));
    return env;
}

std::vector<std::string> with_values(std::vector<std::string> head, const std::vector<std::string>& values,
                                     const std::vector<std::string>& tail) {
    // With head {"run"}, values {"-x"} and tail {"--fix"}, the result is run --fix -- -x. With
    // values {"a"}, the result is run a --fix.
    const bool dashed = std::ranges::any_of(values, [](const std::string& v) { return v.starts_with('-'); });
    if (dashed) {
        head.insert(head.end(), tail.begin(), tail.end());
        head.emplace_back("--");
    }
    head.insert(head.end(), values.begin(), values.end());
    if (!dashed)
        head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace common::core::spawn
