/*
 * Exercises the fake model API server over raw sockets, without the CLI. A minimal HTTP/1.1 client
 * sends hand-built requests on one connection and parses Content-Length framed replies. Helpers
 * build message bodies and split SSE bodies into named events. The tests check rule selection in
 * plain and streamed form, tool-use streaming, chunked request bodies, the side endpoints, errors,
 * key redaction in the log, and that a slow request holds up no other connection.
 */
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_model_api.hpp"
#include "support/guards.hpp"

using nlohmann::json;
using namespace testsupport;

namespace {

struct Reply {
    int status = 0;
    std::string body;
};

// A bare HTTP/1.1 client: sends each raw request on one connection and reads
// the Content-Length framed replies.
std::vector<Reply> exchange(int port, const std::vector<std::string>& raw_requests) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::vector<Reply> replies;
    std::string buf;
    for (const auto& req : raw_requests) {
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        size_t head_end;
        auto fill = [&] {
            char tmp[65536];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n > 0) buf.append(tmp, static_cast<size_t>(n));
            return n > 0;
        };
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) break;
        // EOF before a complete header ends the whole exchange, so the reply list comes back
        // shorter than the request list.
        if (head_end == std::string::npos) break;
        Reply r;
        // The status is the number after the first space of the status line: "HTTP/1.1 200 OK"
        // gives 200.
        r.status = std::atoi(buf.c_str() + buf.find(' ') + 1);
        std::string head = buf.substr(0, head_end);
        size_t cl = head.find("Content-Length: ");
        // Only this exact header spelling is recognized; without it the body is taken as empty.
        // The SSE checks below see events only because those replies carry this header.
        size_t size = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        buf.erase(0, head_end + 4);
        // A short body is kept as received if the peer closes early.
        while (buf.size() < size)
            if (!fill()) break;
        r.body = buf.substr(0, size);
        buf.erase(0, size);
        replies.push_back(r);
    }
    ::close(fd);
    return replies;
}

// extra_headers must end each header with CRLF, because the text is spliced in as is.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The history has an older user turn and an assistant reply. Only the final user message, with a
// text block, is what the rules' last_user guard sees.
json message_body(const std::string& last_user, bool stream, const std::string& system = "be brief") {
    return {{"model", "claude-test"},
            {"stream", stream},
            {"system", system},
            {"messages", {{{"role", "user"}, {"content", "an older turn"}},
                          {{"role", "assistant"}, {"content", "ok"}},
                          {{"role", "user"}, {"content", {{{"type", "text"}, {"text", last_user}}}}}}}};
}

// The events of an SSE body, in order, with their data.
std::vector<std::pair<std::string, json>> events(const std::string& sse) {
    std::vector<std::pair<std::string, json>> out;
    std::istringstream in(sse);
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) out.emplace_back(name, json::parse(line.substr(6)));
    }
    return out;
}

}  // namespace

TEST(FakeModelApi, AnswersByTheFirstMatchingRuleInBothForms) {
    TempHome home;
    FakeModelApi api(home.root(),
                     {{.last_user = "ping", .text = "pong"},
                      {.match = "secret-system", .text = "seen in the body"},
                      {.last_user = "use a tool", .text = "writing", .tool_name = "Write",
                       .tool_input = {{"file_path", "/x"}, {"content", "y"}}}},
                     ModelRule{.text = "fallback"});
    struct Case {
        std::string last_user;
        std::string system;
        std::string text;
    };
    // The second case matches only through the system prompt, which the body-wide "match" guard
    // sees.
    const Case cases[] = {
        {"ping please", "be brief", "pong"},
        {"hello", "you are secret-system", "seen in the body"},
        {"an older turn", "be brief", "fallback"},  // guards look at the last user turn only
        {"nothing", "be brief", "fallback"},
    };
    for (const auto& c : cases) {
        auto plain = exchange(api.port(), {post("/v1/messages", message_body(c.last_user, false, c.system).dump())});
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_EQ(plain[0].status, 200);
        json msg = json::parse(plain[0].body);
        EXPECT_EQ(msg["content"][0]["text"], c.text) << c.last_user;
        EXPECT_EQ(msg["stop_reason"], "end_turn");
        EXPECT_EQ(msg["model"], "claude-test");

        // The streamed form also uses a query string, which routing must ignore.
        auto streamed = exchange(api.port(), {post("/v1/messages?beta=true", message_body(c.last_user, true, c.system).dump())});
        ASSERT_EQ(streamed.size(), 1u);
        std::string names, text;
        for (const auto& [name, data] : events(streamed[0].body)) {
            names += name + " ";
            // Every event's data repeats its event name as its type.
            EXPECT_EQ(data["type"], name);
            if (name == "content_block_delta") text += data["delta"]["text"].get<std::string>();
        }
        EXPECT_EQ(names, "message_start content_block_start content_block_delta content_block_stop "
                         "message_delta message_stop ");
        EXPECT_EQ(text, c.text);
    }

    // A tool call streams its input as JSON text and stops for the tool.
    auto tool = exchange(api.port(), {post("/v1/messages", message_body("use a tool", true).dump())});
    ASSERT_EQ(tool.size(), 1u);
    auto ev = events(tool[0].body);
    // With text and a tool the nine events are: message_start; text block start, delta and stop
    // (1–3); tool block start (4), partial_json delta (5) and stop (6); message_delta (7); and
    // message_stop.
    ASSERT_EQ(ev.size(), 9u);
    EXPECT_EQ(ev[4].second["content_block"]["name"], "Write");
    EXPECT_EQ(json::parse(ev[5].second["delta"]["partial_json"].get<std::string>()),
              (json{{"file_path", "/x"}, {"content", "y"}}));
    EXPECT_EQ(ev[7].second["delta"]["stop_reason"], "tool_use");
}

// Keep-alive, chunked bodies, the side endpoints, errors, and the record.
TEST(FakeModelApi, RecordsEveryRequestWithoutTheKey) {
    TempHome home;
    // There is no fallback, so anything but "fail me" gets the built-in "(fake model: no rule
    // matched)" answer.
    FakeModelApi api(home.root(), {{.last_user = "fail me", .status = 400, .error = "bad on purpose"}});
    const std::string body = message_body("chunky", false).dump();
    // The body is split into two chunks, so the server must join chunked framing rather than rely
    // on Content-Length.
    const std::string half = body.substr(0, body.size() / 2), rest = body.substr(body.size() / 2);
    auto hex = [](size_t n) {
        char b[32];
        std::snprintf(b, sizeof b, "%zx", n);
        return std::string(b);
    };
    const std::string chunked = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                "x-api-key: sk-should-not-be-logged\r\n\r\n" +
                                hex(half.size()) + "\r\n" + half + "\r\n" + hex(rest.size()) + "\r\n" + rest +
                                "\r\n0\r\n\r\n";
    // Four requests on one connection check that the server keeps the connection open after each
    // reply, including the error and the 404.
    auto replies = exchange(api.port(), {
        chunked,
        post("/v1/messages/count_tokens", R"({"messages":[]})"),
        post("/v1/messages", message_body("fail me", true).dump()),
        "GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
    });
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(json::parse(replies[0].body)["content"][0]["text"], "(fake model: no rule matched)");
    EXPECT_EQ(json::parse(replies[1].body)["input_tokens"], 10);
    EXPECT_EQ(replies[2].status, 400);
    EXPECT_EQ(json::parse(replies[2].body)["error"]["message"], "bad on purpose");
    EXPECT_EQ(replies[3].status, 404);

    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].headers.at("x-api-key"), "<redacted>");
    EXPECT_EQ(read_file(api.dir() / "requests.jsonl").value_or("").find("sk-should-not"), std::string::npos);
    EXPECT_EQ(requests[0].body["model"], "claude-test");
    // The recorded last_user ends with a line feed after the text block's text.
    EXPECT_EQ(requests[0].last_user, "chunky\n");
    // mentions finds text in the older history, not just in the last turn.
    EXPECT_TRUE(requests[0].mentions("an older turn"));
    EXPECT_EQ(requests[3].method, "GET");
    // Only the chunked POST and the "fail me" POST count; count_tokens and the GET are excluded by
    // path or method.
    EXPECT_EQ(api.message_requests().size(), 2u);
}

// A slow answer holds up no other connection.
TEST(FakeModelApi, ServesConnectionsConcurrently) {
    TempHome home;
    FakeModelApi api(home.root(), {{.last_user = "slow", .text = "late", .delay_ms = 5000}});
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        exchange(api.port(), {post("/v1/messages", message_body("slow", false).dump())});
        slow_done = true;
    });
    while (api.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 4; ++i) {
        auto r = exchange(api.port(), {post("/v1/messages", message_body("quick", false).dump())});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(json::parse(r[0].body)["content"][0]["text"], "(fake model: no rule matched)");
    }
    // All four quick exchanges finished while the slow one was still pending.
    EXPECT_FALSE(slow_done);
    slow.join();
    EXPECT_TRUE(slow_done);
}
