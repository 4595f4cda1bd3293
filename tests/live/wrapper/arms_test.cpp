// The fire-echo-commune and file-drop arms over a recording dispatcher.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/wrapper/arms.hpp"
#include "live/wrapper/classify.hpp"

using namespace live::wrapper::arms;
using live::wrapper::classify::compose_fire_echo_commune_envelope;

namespace {

// Follows the 8-4-4-4-12 hex layout that the UUID shape check accepts.
constexpr const char* UUID = "12345678-1234-1234-1234-123456789012";

// Implements both dispatchers at once: each dispatch is kept as one "|"-joined string in calls,
// each log message in lines, and dispatch_drop returns answer.
struct Recorder final : FireDispatcher, FileDropDispatcher {
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    FileDropOutcome answer = FileDropOutcome::Continue;

    void dispatch_force(std::string_view prior, bool forward, std::string_view source) override {
        calls.push_back(std::string(prior) + "|" + (forward ? "true" : "false") + "|" + std::string(source));
    }
    FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
        calls.push_back(std::string(kind) + "|" + std::string(path));
        return answer;
    }
    void log_line(std::string_view message) override { lines.emplace_back(message); }
    // True if any logged line contains part as a substring.
    bool logged(std::string_view part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// A file_drop envelope with kind and path attributes and a fixed from="t".
std::string drop(const std::string& kind, const std::string& path) {
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + path + "\" from=\"t\"></EVENT>";
}

}  // namespace

TEST(FireEchoCommuneArm, DispatchesOnlyZorsOwnRequestAndHandsEverythingElseOn) {
    // The request words on their own, then wrapped in zor's own fire_echo_commune envelope.
    const std::string valid = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + UUID + " forward_to_self=false source=compact";
    const std::string own = compose_fire_echo_commune_envelope("t", valid);
    const std::vector<std::string> dispatched{std::string(UUID) + "|false|compact"};
    // Receive: the arm logged receipt. Foreign: it saw the words outside zor's envelope. Nothing:
    // it logged nothing at all.
    enum class Log { Nothing, Foreign, Receive };
    struct Case {
        std::string message;
        bool claimed;
        std::vector<std::string> calls;
        Log log;
    };
    // A message is claimed only as zor's envelope holding words that parse, whatever the tag's
    // case or the surrounding whitespace. A bad uuid inside zor's envelope is received and then
    // falls through. Anyone else's text that holds the words is logged as foreign.
    const Case cases[] = {
        {own, true, dispatched, Log::Receive},
        {"\n " + own + "\n", true, dispatched, Log::Receive},
        {"<event TYPE=\"fire_echo_commune\" from=\"t\">" + valid + "</event>", true, dispatched, Log::Receive},
        {compose_fire_echo_commune_envelope("t", "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true "
                                                 "source=clear"),
         false, {}, Log::Receive},
        // The same words from an agent, bare or as the poll prints an agent's text.
        {valid, false, {}, Log::Foreign},
        {"<EVENT type=\"msg\" from=\"x\">" + valid + "</EVENT>", false, {}, Log::Foreign},
        // An agent quoting zor's envelope reaches the wrapper escaped.
        {"<EVENT type=\"msg\" from=\"x\">&lt;EVENT type=&quot;fire_echo_commune&quot; from=&quot;t&quot;&gt;" + valid +
             "&lt;/EVENT&gt;</EVENT>",
         false, {}, Log::Foreign},
        // Another envelope of zor's own that carries the words in its text.
        {"<EVENT type=\"echo_commune\" from=\"t-psyche\">" + valid + "</EVENT>", false, {}, Log::Foreign},
        {"<EVENT type=\"msg\" from=\"someone\">hello world</EVENT>", false, {}, Log::Nothing},
        {"FIRE_ECHO_COMMUNE_NOW and FIRE_ECHO_COMMUNE_NOW again, prior_session elsewhere", false, {}, Log::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Recorder r;
        EXPECT_EQ(handle_fire_echo_commune_arm(r, c.message), c.claimed);
        EXPECT_EQ(r.calls, c.calls);
        EXPECT_EQ(r.logged("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message"), c.log == Log::Receive);
        // Both fall-through lines carry only the message length, never its text.
        const std::string length = "(body_len=" + std::to_string(c.message.size()) + "); falling through to MSG dispatch";
        EXPECT_EQ(r.logged("[FIRE-EC] FIRE_ECHO_COMMUNE_NOW not sent by zor " + length), c.log == Log::Foreign);
        if (c.log == Log::Receive && !c.claimed) {
            EXPECT_TRUE(r.logged("[FIRE-EC] payload parse failed " + length));
            EXPECT_FALSE(r.logged("not-a-uuid")) << "only the length of an unparsed message is logged";
        }
        if (c.log == Log::Nothing) {
            EXPECT_TRUE(r.lines.empty());
        }
    }
    // A claimed request also logs the parsed fields it dispatches.
    Recorder r;
    ASSERT_TRUE(handle_fire_echo_commune_arm(r, own));
    EXPECT_TRUE(r.logged(std::string("[FIRE-EC] dispatching: prior_session=") + UUID +
                         " forward_to_self=false source=compact"));
}

TEST(FileDropArm, ReturnsTheDispatchersAnswerOrMiss) {
    // Both dispatcher answers pass back unchanged, after one dispatch with the parsed kind and
    // path.
    for (auto answer : {FileDropOutcome::Continue, FileDropOutcome::BreakLoop}) {
        Recorder r;
        r.answer = answer;
        EXPECT_EQ(handle_file_drop_arm(r, drop("signoff", "/w/.claude/t-signoff.md")), answer);
        EXPECT_EQ(r.calls, std::vector<std::string>{"signoff|/w/.claude/t-signoff.md"});
        EXPECT_TRUE(r.logged("[FILE-DROP] dispatching: kind=signoff path=/w/.claude/t-signoff.md"));
    }
    Recorder commune;
    EXPECT_EQ(handle_file_drop_arm(commune, drop("commune", "/w/.claude/t-commune.md")), FileDropOutcome::Continue);
    EXPECT_EQ(commune.calls, std::vector<std::string>{"commune|/w/.claude/t-commune.md"});

    // A path that breaks the drop naming rule does not parse. It is a Miss with no dispatch, and
    // the log gives only its length.
    const std::string hostile = drop("commune", "/etc/passwd");
    Recorder refused;
    EXPECT_EQ(handle_file_drop_arm(refused, hostile), FileDropOutcome::Miss);
    EXPECT_TRUE(refused.calls.empty());
    EXPECT_TRUE(refused.logged("[FILE-DROP] received file_drop control message"));
    EXPECT_TRUE(refused.logged("[FILE-DROP] payload parse failed (body_len=" + std::to_string(hostile.size()) +
                               "); falling through to MSG dispatch"));

    Recorder plain;
    // A message that is not a file_drop is a Miss and logs nothing.
    EXPECT_EQ(handle_file_drop_arm(plain, "<EVENT type=\"msg\" from=\"x\">a file was dropped</EVENT>"),
              FileDropOutcome::Miss);
    EXPECT_TRUE(plain.lines.empty());
}

TEST(CommunePayload, IsTheCommuneEnvelopeWithAnEscapedBody) {
    const common::tracked::stamp::Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
    // Unlike the init_signoff body, the commune body is escaped: newlines become <br>, and <, >, &
    // and double quotes become entities.
    EXPECT_EQ(compose_commune_payload("2026-05-15T12:00:00-07:00", bare, "hello\nworld"),
              "<EVENT type=\"commune\" timestamp=\"2026-05-15T12:00:00-07:00\" machine=\"m\" "
              "project=\"p\">hello<br>world</EVENT>");
    EXPECT_EQ(compose_commune_payload("ts", bare, "if (x < 3 && y > \"q\")"),
              "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">if (x &lt; 3 &amp;&amp; y &gt; "
              "&quot;q&quot;)</EVENT>");
}
