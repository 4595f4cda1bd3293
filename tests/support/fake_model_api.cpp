/*
 * Runs the fake model server as a child process, drives it through a rules file and reads back its
 * request log. The constructor writes rules.json first, then forks and execs the fixture with
 * stdout on a pipe, and takes the port from the first line printed there; it throws if none
 * arrives. rules() and rules_json() replace the file by writing a temporary file and renaming it,
 * because the server re-reads it on every request. requests() parses the JSONL log, keeping only
 * complete lines, and sorts them by seq; message_requests() filters that list.
 */
#include "support/fake_model_api.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/git_repo.hpp"
#include "support/guards.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testsupport {

namespace {

// Guards are kept only for scripted rules; the default passes false, so its last_user and match
// are dropped. A rule without a tool always carries "text", even when empty. status and delay_ms
// are written only when they differ from 200 and 0.
json rule_json(const ModelRule& r, bool with_guards) {
    json j = json::object();
    if (with_guards && !r.last_user.empty()) j["last_user"] = r.last_user;
    if (with_guards && !r.match.empty()) j["match"] = r.match;
    if (!r.text.empty() || r.tool_name.empty()) j["text"] = r.text;
    if (!r.tool_name.empty()) j["tool_use"] = {{"name", r.tool_name}, {"input", r.tool_input}};
    if (r.status != 200) j["status"] = r.status;
    if (!r.error.empty()) j["error"] = r.error;
    if (r.delay_ms > 0) j["delay_ms"] = r.delay_ms;
    return j;
}

// Reads the port line the server prints once it listens.
int read_port(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        got.append(buf, static_cast<size_t>(n));
    }
    return std::atoi(got.c_str());
}

}  // namespace

bool ModelRequest::is_message() const {
    // The query is cut off first, so "/v1/messages?beta=true" counts, while
    // "/v1/messages/count_tokens" does not.
    return method == "POST" && path.substr(0, path.find('?')) == "/v1/messages";
}

bool ModelRequest::mentions(const std::string& text) const {
    const std::string all = body.is_string() ? body.get<std::string>() : body.dump();
    // dump() escapes line feeds and quotes; look for the text as dumped too.
    const std::string escaped = json(text).dump();
    return all.find(text) != std::string::npos ||
           all.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos;
}

FakeModelApi::FakeModelApi(const fs::path& parent, const std::vector<ModelRule>& rules,
                           const std::optional<ModelRule>& fallback)
    : dir_(parent / "fake-model-api") {
    // The rules file must exist before the server starts, since it is passed on the command line.
    fs::create_directories(dir_);
    this->rules(rules, fallback);
    const std::string exe = fixture_path("fake_model_api").string();
    const std::string rules_file = (dir_ / "rules.json").string();
    const std::string log_file = (dir_ / "requests.jsonl").string();
    const std::string err_file = (dir_ / "server.err").string();

    int out[2];
    // O_CLOEXEC keeps the pipe out of the exec'd server except through the dup2 onto stdout, which
    // clears the flag on the new descriptor.
    if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // Taken before fork so the child can tell whether the parent already died before prctl took
    // effect.
    const pid_t parent_pid = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Never outlive a test process that crashed before its destructor ran.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent_pid) ::_exit(1);
        // stdin is empty, stdout carries the port line, and stderr is appended to server.err,
        // which the failure message quotes.
        int null = ::open("/dev/null", O_RDONLY);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execl(exe.c_str(), exe.c_str(), "--rules", rules_file.c_str(), "--log", log_file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    pid_ = pid;
    port_ = read_port(out[0], std::chrono::seconds(10));
    ::close(out[0]);
    // No port: the child is killed and reaped before throwing, so no stray server or zombie
    // remains.
    if (port_ <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("fake_model_api did not start: " + read_file(err_file).value_or(""));
    }
}

FakeModelApi::~FakeModelApi() {
    ::kill(pid_, SIGKILL);
    // The child is reaped even if waitpid is interrupted by a signal.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
}

void FakeModelApi::rules(const std::vector<ModelRule>& rules, const std::optional<ModelRule>& fallback) const {
    json j = {{"rules", json::array()}};
    for (const auto& r : rules) j["rules"].push_back(rule_json(r, true));
    if (fallback) j["default"] = rule_json(*fallback, false);
    rules_json(j.dump(2));
}

void FakeModelApi::rules_json(const std::string& raw) const {
    // rename within one directory replaces the file in a single step, so the server reads either
    // the old rules or the new ones, never a partial file.
    write_file(dir_ / "rules.json.tmp", raw);
    fs::rename(dir_ / "rules.json.tmp", dir_ / "rules.json");
}

std::vector<ModelRequest> FakeModelApi::requests() const {
    std::vector<ModelRequest> out;
    std::string text = read_file(dir_ / "requests.jsonl").value_or("");
    // A poll may catch the stand-in mid-append: only whole lines count.
    const auto whole = text.find_last_of('\n');
    text.resize(whole == std::string::npos ? 0 : whole + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // A malformed complete line makes json::parse throw.
        json j = json::parse(line);
        ModelRequest r;
        r.seq = j.at("seq").get<long>();
        r.method = j.at("method").get<std::string>();
        r.path = j.at("path").get<std::string>();
        r.headers = j.at("headers").get<std::map<std::string, std::string>>();
        r.body = j.at("body");
        // last_user is optional in the log; it becomes "" when absent.
        r.last_user = j.value("last_user", "");
        out.push_back(std::move(r));
    }
    // Lines of concurrent requests may land out of order.
    std::sort(out.begin(), out.end(), [](const ModelRequest& a, const ModelRequest& b) { return a.seq < b.seq; });
    return out;
}

std::vector<ModelRequest> FakeModelApi::message_requests() const {
    std::vector<ModelRequest> out;
    for (auto& r : requests())
        if (r.is_message()) out.push_back(std::move(r));
    return out;
}

}  // namespace testsupport
