#include "support/claude_cli.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include <sys/utsname.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

std::optional<fs::path> installed_claude(std::string* why) {
    const fs::path dir = ZOR_CLAUDE_CLI_DIR;
    utsname u{};
    ::uname(&u);
    const std::string machine = u.machine;
    const std::string platform = machine == "x86_64" ? "linux-x64" : machine == "aarch64" ? "linux-arm64" : "";
    const fs::path exe = dir / "node_modules/@anthropic-ai" / ("claude-code-" + platform) / "claude";
    std::error_code ec;
    if (!platform.empty() && fs::exists(dir / "installed", ec) && ::access(exe.c_str(), X_OK) == 0) return exe;
    if (why) {
        auto reason = read_file(dir / "unavailable");
        while (reason && !reason->empty() && reason->back() == '\n') reason->pop_back();
        *why = reason && !reason->empty() ? *reason
                                          : "not installed in " + dir.string() + " (run scripts/claude-cli <build-dir>)";
    }
    return std::nullopt;
}

RealClaude::RealClaude(TempHome& home, const FakeModelApi& api)
    : config_(home.user() / ".claude"), bin_(home.root() / "real-claude" / "bin") {
    std::string why;
    auto exe = installed_claude(&why);
    if (!exe) throw std::runtime_error("real claude CLI not available: " + why);
    fs::create_directories(bin_);
    fs::create_directories(home.root() / "tmp");
    for (const char* name : {"claude", "ccs"}) fs::create_symlink(*exe, bin_ / name);

    // Collect first: unsetting while walking environ would skip entries.
    std::vector<std::string> inherited;
    for (char** e = environ; *e; ++e) {
        std::string name(*e, std::string_view(*e).find('='));
        if ((name.starts_with("CLAUDE") || name.starts_with("ANTHROPIC")) && name != "CLAUDE_CONFIG_DIR")
            inherited.push_back(name);
    }
    for (const auto& name : inherited) env_.unset(name);
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
        env_.unset(proxy);

    const char* path = std::getenv("PATH");
    env_.set("PATH", bin_.string() + (path && *path ? ":" + std::string(path) : ""))
        .set("HOME", home.user().string())
        .set("CLAUDE_CONFIG_DIR", config_.string())
        .set("TMPDIR", (home.root() / "tmp").string())
        .set("ANTHROPIC_BASE_URL", api.base_url())
        .set("ANTHROPIC_API_KEY", "sk-ant-test-dummy-key-not-valid")
        .set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
        .set("DISABLE_AUTOUPDATER", "1")
        .set("DISABLE_TELEMETRY", "1")
        .set("DISABLE_ERROR_REPORTING", "1")
        // It retries a 5xx answer for minutes by default; once is enough here.
        .set("CLAUDE_CODE_MAX_RETRIES", "1")
        .set("NO_PROXY", "127.0.0.1,localhost")
        .set("no_proxy", "127.0.0.1,localhost");
}

RunResult RealClaude::run(const std::vector<std::string>& args, const std::string& input,
                          std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv{"claude"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.stdin_text = input, .timeout = timeout, .own_process_group = true});
}

std::optional<fs::path> RealClaude::transcript(const std::string& session) const {
    std::error_code ec;
    for (const auto& project : fs::directory_iterator(config_ / "projects", ec)) {
        fs::path candidate = project.path() / (session + ".jsonl");
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {

std::atomic<int> next_terminal{0};

// The CLI's global config (<config>/.claude.json), with the first-run dialogs
// of an interactive start already answered for this directory and key.
void answer_first_run_dialogs(const fs::path& config, const fs::path& cwd) {
    const fs::path file = config / ".claude.json";
    auto state = nlohmann::json::parse(read_file(file).value_or("{}"), nullptr, false);
    if (!state.is_object()) state = nlohmann::json::object();
    state["hasCompletedOnboarding"] = true;
    state["theme"] = "dark";
    const std::string key = std::getenv("ANTHROPIC_API_KEY") ? std::getenv("ANTHROPIC_API_KEY") : "";
    state["customApiKeyResponses"] = {{"approved", {key.substr(key.size() > 20 ? key.size() - 20 : 0)}},
                                      {"rejected", nlohmann::json::array()}};
    state["projects"][cwd.string()]["hasTrustDialogAccepted"] = true;
    write_file(file, state.dump(2));
}

}  // namespace

InteractiveClaude::InteractiveClaude(const RealClaude& claude, const std::vector<std::string>& args)
    : socket_(claude.bin().parent_path() / ("tmux-" + std::to_string(next_terminal++))) {
    const fs::path cwd = fs::current_path();
    answer_first_run_dialogs(claude.config_dir(), cwd);
    // No user config of tmux; the pane runs claude itself, no shell around it.
    std::vector<std::string> start{"-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "50", "-c", cwd.string(),
                                   "--", (claude.bin() / "claude").string()};
    start.insert(start.end(), args.begin(), args.end());
    auto r = tmux(start);
    if (r.exit_code != 0) throw std::runtime_error("tmux did not start the CLI: " + r.out + r.err);
}

InteractiveClaude::~InteractiveClaude() {
    tmux({"kill-server"});
    std::error_code ec;
    fs::remove(socket_, ec);
}

RunResult InteractiveClaude::tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"tmux", "-S", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.timeout = std::chrono::seconds(20)});
}

std::string InteractiveClaude::screen() const { return tmux({"capture-pane", "-p"}).out; }

void InteractiveClaude::type(const std::string& text) {
    // The input box is drawn once the CLI is ready for typing.
    if (!wait_for([&] { return screen().find("\u276F") != std::string::npos; }))
        throw std::runtime_error("the CLI never showed its prompt:\n" + screen());
    tmux({"send-keys", "-l", text});
    pause();
    tmux({"send-keys", "Enter"});
}

void InteractiveClaude::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

}  // namespace testsupport
