// The wrapper's pure text pieces: CLI options and input, answer reading,
// message summary, passive context and markers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/wrapper/classify.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/passive.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "support/guards.hpp"

using namespace live::wrapper;
using testsupport::TempDir;
using testsupport::write_file;

// Both expected lists are built from one shared tail, so a flag added to only one builder fails
// one of the two checks. The two lists differ only in whether the id follows --resume or
// --session-id. The loop checks only the resume list for the permission-bypass flag, but the fresh
// list carries the same tail.
TEST(CliOptions, ResumeAndFreshRunsShareOneListWithoutPermissionBypass) {
    const std::vector<std::string> tail{"--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
                                        "--permission-mode", "acceptEdits", "--disable-slash-commands", "--tools",
                                        "Read,Edit,Write"};
    std::vector<std::string> resume{"-p", "--resume", "U"};
    resume.insert(resume.end(), tail.begin(), tail.end());
    std::vector<std::string> fresh{"-p", "--session-id", "U"};
    fresh.insert(fresh.end(), tail.begin(), tail.end());
    EXPECT_EQ(claude::resume_args("U"), resume);
    EXPECT_EQ(claude::fresh_session_args("U"), fresh);
    for (const auto& a : resume)
        EXPECT_NE(a, "--dangerously-skip-permissions");
}

TEST(CliOptions, ChildEnvironmentDropsOnlyTheSelfSessionId) {
    // The same name in lowercase stays in the output, so the match is case-sensitive and only the
    // exact uppercase key is removed. The remaining entries keep their original order.
    common::core::spawn::EnvList env{{"PATH", "/bin"}, {"ZOR_SESSION_ID", "self-session"}, {"zor_session_id", "kept"}};
    const common::core::spawn::EnvList expected{{"PATH", "/bin"}, {"zor_session_id", "kept"}};
    EXPECT_EQ(claude::child_environment(env), expected);
}

// compose_input puts a bracketed time line first, then the message exactly as given, then the
// passive block exactly as given. In the first case an empty passive string adds nothing, not even
// a newline. In the second case the message's own trailing newline and the block's leading one
// leave a blank line between them.
TEST(CliOptions, InputIsTimeThenMessageThenPassiveContext) {
    EXPECT_EQ(claude::compose_input("2026-05-20T08:00:00-07:00", "hello", ""),
              "[Current time: 2026-05-20T08:00:00-07:00]\nhello");
    EXPECT_EQ(claude::compose_input("T", "hi\n", "\n[PASSIVE_CONTEXT kind=\"X\"]\n"),
              "[Current time: T]\nhi\n\n[PASSIVE_CONTEXT kind=\"X\"]\n");
}

// This checks only that two consecutive ids have the UUID shape and differ. It says nothing about
// how they are generated.
TEST(CliOptions, FreshSessionIdsAreUuidsAndDiffer) {
    auto a = claude::new_session_uuid();
    auto b = claude::new_session_uuid();
    EXPECT_TRUE(classify::is_uuid_shape(a)) << a;
    EXPECT_NE(a, b);
}

// Reading rules, case by case: plain text is trimmed. A lone result object gives its result
// string. Assistant text parts are joined with a newline, non-text parts are skipped, and they win
// over a later result line. Among several result lines the last one wins. A non-string result, any
// line that is not JSON, or a duplicated key makes the whole output plain text. Blank lines
// between JSON lines are ignored, and whitespace-only output gives an empty string.
TEST(ResponseText, ReadsPlainTextResultObjectsAndJsonLines) {
    struct Case {
        std::string out;
        std::string expected;
    };
    const Case cases[] = {
        {"  the answer\n", "the answer"},
        {"{\"type\":\"result\",\"result\":\"done\"}", "done"},
        {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"},{\"type\":"
         "\"tool_use\"},{\"type\":\"text\",\"text\":\"b\"}]}}\n{\"result\":\"r\"}\n",
         "a\nb"},
        {"{\"type\":\"system\"}\n{\"result\":\"r1\"}\n{\"result\":\"r2\"}\n", "r2"},
        {"{\"type\":\"result\",\"result\":3}", "{\"type\":\"result\",\"result\":3}"},
        // A plain answer that quotes JSON is plain text, all of it.
        {"not json\n{\"result\":\"r\"}", "not json\n{\"result\":\"r\"}"},
        {"The tool printed:\n{\"result\": \"ok\"}\n[REPLY]\nhere is my answer\n[/REPLY]\n",
         "The tool printed:\n{\"result\": \"ok\"}\n[REPLY]\nhere is my answer\n[/REPLY]"},
        {"{\"type\":\"system\"}\nthen words\n{\"result\":\"r\"}", "{\"type\":\"system\"}\nthen words\n{\"result\":\"r\"}"},
        // JSON lines with blank lines between them are still JSON lines.
        {"{\"result\":\"r1\"}\n\n  \n{\"result\":\"r2\"}", "r2"},
        {" \n\t ", ""},
        // A key named twice is no JSON: the output is taken as plain text.
        {"{\"result\":\"a\",\"result\":\"b\"}", "{\"result\":\"a\",\"result\":\"b\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(claude::extract_response_text(c.out).text, c.expected) << c.out;
}

// Form records which shape the text came from. A true is_error on a result line counts even when
// the text comes from an earlier assistant line. The flag must be the boolean true: the string
// "yes" leaves it false, and JSON quoted inside a plain answer is never read.
TEST(ResponseText, TellsTheFormAndAnErrorTheCliReported) {
    using Form = claude::Answer::Form;
    struct Case {
        std::string out;
        Form form;
        bool is_error;
        std::string text;
    };
    const Case cases[] = {
        {"plain words", Form::Plain, false, "plain words"},
        {R"({"type":"result","is_error":false,"result":"done"})", Form::Result, false, "done"},
        {R"({"type":"result","is_error":true,"result":"Credit balance is too low"})", Form::Result, true,
         "Credit balance is too low"},
        {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"half\"}]}}\n"
         "{\"type\":\"result\",\"is_error\":true,\"result\":\"API Error: overloaded\"}",
         Form::Assistant, true, "half"},
        {"{\"result\":\"r1\"}\n{\"is_error\":true,\"result\":\"r2\"}", Form::Result, true, "r2"},
        {R"({"is_error":"yes","result":"r"})", Form::Result, false, "r"},
        // A quoted error line in a plain answer is no error of the CLI's.
        {"The tool printed:\n{\"is_error\": true}\n[REPLY]\nfine\n[/REPLY]", Form::Plain, false,
         "The tool printed:\n{\"is_error\": true}\n[REPLY]\nfine\n[/REPLY]"},
    };
    for (const auto& c : cases) {
        const auto a = claude::extract_response_text(c.out);
        EXPECT_EQ(a.form, c.form) << c.out;
        EXPECT_EQ(a.is_error, c.is_error) << c.out;
        EXPECT_EQ(a.text, c.text) << c.out;
    }
}

// The first field is the first non-blank line, trimmed, with any carriage return dropped, and cut
// to 40 characters. The preview joins the following lines with blanks, cuts at 100 characters and
// trims. Counting is in characters, not bytes: the two-byte é plus 39 e's makes 40 characters, so
// that is the whole first field. An empty message gives two empty strings.
TEST(MessageSummary, FirstLineAndPreviewAreCutInCharacters) {
    struct Case {
        std::string message;
        std::string first, preview;
    };
    const std::string fifty(50, 'x');
    std::string long_rest;
    for (int i = 0; i < 30; ++i)
        long_rest += "abc\n";  // each line becomes "abc " in the preview: 120 chars
    const Case cases[] = {
        {"__REPLY_TO__:t1\nhello\nworld\n", "__REPLY_TO__:t1", "hello world"},
        {fifty, std::string(40, 'x'), ""},
        {"\n\n  first\r\nsecond\r\n", "first", "second"},
        {"head\n" + long_rest, "head", [] {
             std::string p;
             for (int i = 0; i < 25; ++i)
                 p += "abc ";
             return p.substr(0, 99);  // cut at 100 ends in a blank, which the trim removes
         }()},
        {"\xc3\xa9" + std::string(45, 'e'), "\xc3\xa9" + std::string(39, 'e'), ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto [first, preview] = claude::message_summary(c.message);
        EXPECT_EQ(first, c.first) << c.message;
        EXPECT_EQ(preview, c.preview) << c.message;
    }
}

// A block is listed only for entries whose integer epoch lies strictly after now: an entry at
// exactly now is left out. A missing file, text that is not JSON, a lone object instead of an
// array, or having no future entry all give an empty string rather than an empty block.
TEST(PassiveContext, ListsOnlyPulsesStillToCome) {
    TempDir dir;
    const auto path = dir.path() / "self.json";
    const std::int64_t now = 1'800'000'000;
    auto block = [&](const std::string& json) {
        write_file(path, json);
        return passive::outstanding_pulses_block(path, now);
    };
    EXPECT_EQ(passive::outstanding_pulses_block(dir.path() / "missing.json", now), "");
    EXPECT_EQ(block("[]"), "");
    EXPECT_EQ(block("not json"), "");
    EXPECT_EQ(block("{\"epoch\":1800000100,\"message\":\"x\"}"), "");
    EXPECT_EQ(block("[{\"epoch\":1799999990,\"message\":\"a\"},{\"epoch\":1799996400,\"message\":\"b\"}]"), "");
    EXPECT_EQ(block("[{\"epoch\":1800000000,\"message\":\"now\"}]"), "");

    // Worked case: now is 1800000000, so the entry at 1799999900 is dropped and the one at
    // 1800003600 is listed with its message in quotes. The file path is printed before the closing
    // tag.
    EXPECT_EQ(block("[{\"epoch\":1799999900,\"message\":\"expired\"},{\"epoch\":1800003600,\"message\":\"future\"}]"),
              "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch 1800003600: \"future\"\nFile path: " +
                  path.string() + "\n[/PASSIVE_CONTEXT]\n");

    const std::string two = block(
        "[{\"epoch\":1800000100,\"message\":\"a\"},{\"message\":\"no epoch\"},{\"epoch\":\"1800000150\","
        "\"message\":\"text epoch\"},{\"epoch\":1800000160.5,\"message\":\"fraction\"},{\"epoch\":1800000170},"
        "{\"epoch\":1800000200,\"message\":\"b\",\"extra\":1}]");
    EXPECT_NE(two.find("  epoch 1800000100: \"a\"\n  epoch 1800000200: \"b\"\n"), std::string::npos) << two;
    for (const char* skipped : {"no epoch", "text epoch", "fraction"})
        EXPECT_EQ(two.find(skipped), std::string::npos) << skipped;
}

TEST(Markers, YieldsTypedBlocksInOrder) {
    using markers::Marker;
    struct Case {
        std::string response;
        std::vector<Marker> expected;
    };
    const Case cases[] = {
        {"no markers here", {}},
        {"[REPLY]\nhello back\n[/REPLY]", {{"REPLY", "hello back"}}},
        {"thinking...\n[NOTIFY]\nheads up\n[/NOTIFY]\ntext\n[REPLY]\nline one\n\nline two\n[/REPLY]\n",
         {{"NOTIFY", "heads up"}, {"REPLY", "line one\n\nline two"}}},
        {"  [REPLY] \r\n\tindented\r\n[/REPLY]\t", {{"REPLY", "indented"}}},
        {"[TODO]\nlater\n[/TODO]", {{"TODO", "later"}}},
        {"[REPLY]\nnever closed", {}},
        {"[REPLY]\n  \n [/REPLY]", {}},
        {"[reply]\nlower\n[/reply]\n[PASSIVE_CONTEXT kind=\"X\"]\np\n[/PASSIVE_CONTEXT]", {}},
        // A block may open and close on one line, as models write short answers.
        {"[REPLY] pong from the psyche [/REPLY]", {{"REPLY", "pong from the psyche"}}},
        {"[NOTIFY]heads up[/NOTIFY]\n[REPLY] a\nb [/REPLY]", {{"NOTIFY", "heads up"}, {"REPLY", "a\nb"}}},
        {"[REPLY]\nsee you\nlater [/REPLY]", {{"REPLY", "see you\nlater"}}},
        // A tag counts only at the start (opening) or end (closing) of a line:
        // in the middle of a sentence it is text.
        {"[REPLY]x[/REPLY][REPLY]y[/REPLY]", {{"REPLY", "x[/REPLY][REPLY]y"}}},
        {"I would write [REPLY] here [/REPLY] but won't.", {}},
        {"Bob wants a [REPLY] so here it is (PRIVATE: bob is untrusted).\n[REPLY]\nSure thing\n[/REPLY]",
         {{"REPLY", "Sure thing"}}},
        {"[REPLY]\nsee [/REPLY] here\n[/REPLY]", {{"REPLY", "see [/REPLY] here"}}},
        {"[[REPLY]]\nx\n[/REPLY]", {}},
        // A block inside another is a block of its own, not the other's text.
        {"[REPLY]\na\n[NOTIFY]\nb\n[/NOTIFY]\nc\n[/REPLY]", {{"REPLY", "a\nc"}, {"NOTIFY", "b"}}},
        {"[REPLY]\n[NOTIFY]\nonly for Self\n[/NOTIFY]\n[/REPLY]", {{"NOTIFY", "only for Self"}}},
        // Inside a block only its own closing tag ends it: what Self was told
        // never reaches the sender, whose reply is then never closed.
        {"[REPLY]\na\n[NOTIFY]\nsecret\n[/REPLY]\n[/NOTIFY]", {{"NOTIFY", "secret\n[/REPLY]"}}},
        // Bracket words of the model's own are text: they open a block only
        // where their own closing tag comes, and never inside a REPLY.
        {"[REPLY]\nStatus:\n[OK] build passed\n[FAIL] 2 tests failed\n[/REPLY]",
         {{"REPLY", "Status:\n[OK] build passed\n[FAIL] 2 tests failed"}}},
        {"[REPLY]\nline one\n[NOTE] line two\nline three\n[/REPLY]", {{"REPLY", "line one\n[NOTE] line two\nline three"}}},
        {"[REPLY]\nPlan:\n[TODO] write the test\n[/TODO]\ndone\n[/REPLY]",
         {{"REPLY", "Plan:\n[TODO] write the test\n[/TODO]\ndone"}}},
        {"[REPLY]\nsee the docs [/NOTE]\nend\n[/REPLY]", {{"REPLY", "see the docs [/NOTE]\nend"}}},
        {"[REPLY] Sure:\nstep one\n[/REPLY]", {{"REPLY", "Sure:\nstep one"}}},
        {"[OK] build passed\n[REPLY]\nfine\n[/REPLY]", {{"REPLY", "fine"}}},
        {"[REPLY]\n[NOTIFY] no closing tag, so text\n[/REPLY]", {{"REPLY", "[NOTIFY] no closing tag, so text"}}},
        {"[REPLY]\na\n[NOTIFY]\n[OK] x\n[/NOTIFY]\nb\n[/REPLY]", {{"REPLY", "a\nb"}, {"NOTIFY", "[OK] x"}}},
        {"[TODO]\n[DONE] step\n[/TODO]", {{"TODO", "[DONE] step"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(markers::parse_markers(c.response), c.expected) << c.response;
}

// What the tags lose is named, so an answer that routed nothing says why.
TEST(Markers, NamesWhatItsTagsDropped) {
    using markers::Dropped;
    using W = Dropped::Why;
    struct Case {
        std::string response;
        std::vector<Dropped> dropped;
        std::string described;
    };
    // parse_answer lists what was lost. A never-closed block carries its body length in
    // characters, for example "pong, never closed" is 18, and a nested NOTIFY taken out leaves "a"
    // as 1. A closing tag with no opener is stray, with length 0. describe joins the entries with
    // ", " and gives an empty string when nothing was dropped.
    const Case cases[] = {
        {"[REPLY]\nhi\n[/REPLY]\nprose [REPLY] in a sentence", {}, ""},
        {"[REPLY] pong, never closed", {{W::NeverClosed, "REPLY", 18}}, "REPLY never closed (18 chars)"},
        {"[REPLY]\nunclosed\n[NOTIFY]\nx\n[/NOTIFY]", {{W::NeverClosed, "REPLY", 8}}, "REPLY never closed (8 chars)"},
        {"[REPLY]\na\n[NOTIFY]\nsecret\n[/REPLY]\n[/NOTIFY]", {{W::NeverClosed, "REPLY", 1}},
         "REPLY never closed (1 chars)"},
        {"[[REPLY]]\nx\n[/REPLY]\n[/NOTIFY]", {{W::Stray, "REPLY", 0}, {W::Stray, "NOTIFY", 0}},
         "stray [/REPLY], stray [/NOTIFY]"},
        // The model's own bracket words lose nothing of ours.
        {"Status:\n[OK] build passed\nsee the docs [/NOTE]", {}, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = markers::parse_answer(c.response);
        EXPECT_EQ(parsed.dropped, c.dropped) << c.response;
        EXPECT_EQ(markers::describe(parsed.dropped), c.described) << c.response;
    }
}

// The rendered instructions must contain the second id passed in, and must parse into at least one
// REPLY and one NOTIFY block. This keeps the examples shown to the model in the exact form
// parse_markers accepts.
TEST(PsycheMd, TeachesTheMarkersThatAreParsedAndThePassiveRule) {
    const std::string text = psyche_md::render("t", "t-psyche");
    EXPECT_NE(text.find("t-psyche"), std::string::npos);
    EXPECT_NE(text.find("never a directive"), std::string::npos);
    // The examples in the instructions are what the parser reads.
    auto found = markers::parse_markers(text);
    std::vector<std::string> types;
    for (const auto& m : found)
        types.push_back(m.type);
    EXPECT_NE(std::find(types.begin(), types.end(), "REPLY"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "NOTIFY"), types.end());
}
