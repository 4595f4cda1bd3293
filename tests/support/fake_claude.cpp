/*
 * Drives the fake_claude fixture from a test. FakeClaude puts links named claude and ccs to the
 * fixture first on PATH and points FAKE_CLAUDE_DIR at a state directory. script writes the
 * responses the fixture is to give into that directory as JSON, and calls reads back the runs it
 * recorded in calls.jsonl. FakeCall looks up one recorded run's arguments and environment, and
 * result_line builds one JSON result line.
 */
#include "support/fake_claude.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/git_repo.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testsupport {

// The subtype is always success, with only is_error marking a failure; the trailing line feed
// makes the result one JSON object per line.
std::string result_line(const std::string& result, bool is_error) {
    return nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", result}}.dump() +
           "\n";
}

bool FakeCall::has_arg(const std::string& a) const {
    return std::find(args.begin(), args.end(), a) != args.end();
}

// Both "--flag value" and "--flag=value" count, and the first match in either form wins. A bare
// flag as the last argument has no value and is skipped.
std::optional<std::string> FakeCall::arg_after(const std::string& flag) const {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
        if (args[i].starts_with(flag + "=")) return args[i].substr(flag.size() + 1);
    }
    return std::nullopt;
}

std::optional<std::string> FakeCall::env_var(const std::string& name) const {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

FakeClaude::FakeClaude(const fs::path& parent)
    : bin_(parent / "fake-claude" / "bin"), state_(parent / "fake-claude" / "state") {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    // create_symlink throws if the link already exists, so a parent directory can hold only one
    // FakeClaude.
    for (const char* name : {"claude", "ccs"}) fs::create_symlink(fixture_path("fake_claude"), bin_ / name);
    const char* path = std::getenv("PATH");
    // An unset or empty PATH leaves only the fake's bin directory, with no trailing colon.
    env_.set("PATH", bin_.string() + (path && *path ? ":" + std::string(path) : ""))
        .set("FAKE_CLAUDE_DIR", state_.string());
}

namespace {

// Match keys are added only when with_match is set, as script does for listed responses and not
// for the fallback. Empty pid-file and await fields are left out of the JSON.
json to_json(const FakeResponse& r, bool with_match) {
    json j = {{"stdout", r.out}, {"stderr", r.err}, {"exit", r.exit_code},
              {"delay_ms", r.delay_ms}, {"fill", r.fill}, {"read_stdin", r.read_stdin}, {"files", r.files}};
    if (!r.child_pid_file.empty()) j["child_pid_file"] = r.child_pid_file;
    if (!r.setsid_child_pid_file.empty()) j["setsid_child_pid_file"] = r.setsid_child_pid_file;
    if (!r.deaf_child_pid_file.empty()) j["deaf_child_pid_file"] = r.deaf_child_pid_file;
    if (!r.await_file.empty()) j["await_file"] = r.await_file;
    if (!with_match) return j;
    json m = json::object();
    if (!r.match_stdin.empty()) m["stdin"] = r.match_stdin;
    if (!r.match_args.empty()) m["args"] = r.match_args;
    if (!r.match_program.empty()) m["program"] = r.match_program;
    if (!m.empty()) j["match"] = m;
    return j;
}

}  // namespace

void FakeClaude::script(const std::vector<FakeResponse>& responses,
                        const std::optional<FakeResponse>& fallback) const {
    // Responses keep their given order in the array.
    json s = {{"responses", json::array()}};
    for (const auto& r : responses) s["responses"].push_back(to_json(r, true));
    if (fallback) s["default"] = to_json(*fallback, false);
    script_json(s.dump(2));
}

void FakeClaude::script_json(const std::string& raw) const {
    // Through a rename, so a run that starts meanwhile reads the old or the new script whole.
    write_file(state_ / "script.json.tmp", raw);
    fs::rename(state_ / "script.json.tmp", state_ / "script.json");
}

std::vector<FakeCall> FakeClaude::calls() const {
    std::vector<FakeCall> out;
    // A run may be appending its line right now: only whole lines are read.
    std::string text = read_file(state_ / "calls.jsonl").value_or("");
    text.resize(text.rfind('\n') + 1);  // npos + 1 is 0: no line is whole yet
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // json::parse throws on a malformed line, which fails the calling test.
        json j = json::parse(line);
        FakeCall c;
        c.seq = j.at("seq").get<long>();
        c.program = j.at("program").get<std::string>();
        auto argv = j.at("argv").get<std::vector<std::string>>();
        // argv[0] is the program itself, so args keeps only what follows it.
        if (!argv.empty()) c.args.assign(argv.begin() + 1, argv.end());
        c.cwd = j.at("cwd").get<std::string>();
        c.env = j.at("env").get<std::map<std::string, std::string>>();
        if (j.at("stdin").is_string()) c.input = j["stdin"].get<std::string>();
        // A numeric response is stored as is, and any string value is recorded as -1.
        if (j.at("response").is_number()) c.response = j["response"].get<long>();
        else if (j["response"].is_string()) c.response = -1;
        // Fields absent from a line read as 0.
        c.pid = j.value("pid", 0L);
        c.started_ns = j.value("started_ns", 0LL);
        c.recorded_ns = j.value("recorded_ns", 0LL);
        out.push_back(std::move(c));
    }
    // Returned in seq order, whatever order the lines have in the file.
    std::sort(out.begin(), out.end(), [](const FakeCall& a, const FakeCall& b) { return a.seq < b.seq; });
    return out;
}

}  // namespace testsupport
