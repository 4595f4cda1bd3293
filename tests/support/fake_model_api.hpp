#pragma once
// A loopback stand-in for the model's HTTP API (tests/fixtures/fake_model_api.cpp),
// run as a child process for the life of a FakeModelApi. Point the real
// coding-agent CLI at base_url() (RealClaude in support/claude_cli.hpp does).
//
// Rules (<dir>/rules.json, re-read on every request):
//   {"rules": [ {
//       "last_user": "substring",   // of the last user turn's text blocks and tool results
//       "match":     "substring",   // of the raw request body (system prompt and history included)
//       "path":      "/v1/messages",// the default
//       "text":      "answer",      // a text block
//       "tool_use":  {"name": "Write", "input": {...}},  // then a tool call (stop_reason "tool_use")
//       "status":    200,           // other values answer an API error ("error", "error_type")
//       "delay_ms":  0
//     }, ... ],
//    "default": { same answer members }}
// The first rule whose guards all hold answers; rules are not used up (guard
// on the tool result text to script the turn after a tool call). Requests with
// "stream": true get the SSE event sequence, others one JSON message.
// count_tokens answers {"input_tokens": 10}; unknown paths get 404.
// The CLI gives up at once on a 4xx and retries a 5xx (CLAUDE_CODE_MAX_RETRIES
// times); then it prints "API Error: <status> <message>" on standard output and exits 1.
//
// Every request is one line of <dir>/requests.jsonl:
// {"seq","method","path","headers" (x-api-key and authorization redacted),"body","last_user"}.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct ModelRule {
    // Guards; empty means "any".
    std::string last_user{};
    std::string match{};
    // The answer.
    std::string text{};
    std::string tool_name{};             // empty: no tool call
    nlohmann::json tool_input = nlohmann::json::object();
    int status = 200;
    std::string error{};
    int delay_ms = 0;
};

struct ModelRequest {
    long seq = 0;
    std::string method;
    std::string path;  // with its query, e.g. "/v1/messages?beta=true"
    std::map<std::string, std::string> headers;  // names in lower case
    nlohmann::json body;    // parsed JSON, or the raw text as a JSON string
    std::string last_user;  // text blocks and tool results of the last user turn

    bool is_message() const;  // POST /v1/messages
    // The text is somewhere in the request body (system prompt, tools, history).
    bool mentions(const std::string& text) const;
};

class FakeModelApi {
public:
    // Starts the stand-in with its state in <parent>/fake-model-api; throws when
    // it does not report its port within a few seconds.
    explicit FakeModelApi(const std::filesystem::path& parent, const std::vector<ModelRule>& rules = {},
                          const std::optional<ModelRule>& fallback = std::nullopt);
    FakeModelApi(const FakeModelApi&) = delete;
    FakeModelApi& operator=(const FakeModelApi&) = delete;
    ~FakeModelApi();  // kills the server

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Replaces the rules; the next request sees them.
    void rules(const std::vector<ModelRule>& rules, const std::optional<ModelRule>& fallback = std::nullopt) const;
    void rules_json(const std::string& raw) const;

    std::vector<ModelRequest> requests() const;          // every request, in arrival order
    std::vector<ModelRequest> message_requests() const;  // only POST /v1/messages

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
