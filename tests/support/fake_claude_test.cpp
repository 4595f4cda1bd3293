#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

TEST(FakeClaude, RecordsEachRunAndRestoresPath) {
    TempHome home;
    // PATH is captured outside the inner scope so that the check after it shows the FakeClaude's
    // EnvGuard put it back on destruction.
    const std::string path_before = std::getenv("PATH");
    {
        FakeClaude fake(home.root());
        // Set in this process's environment after the fake is built; the run inherits it, and
        // env_var later finds it in the recorded env object.
        home.env().set("ZOR_T_MARK", "seen");
        fs::create_directories(home.work() / "sub");
        CwdGuard cwd(home.work() / "sub");

        // With no script this run exits 0 silently. The input has no trailing line feed, and the
        // record must keep it byte for byte.
        auto r = run_process({"claude", "-p", "--resume", "abc"}, {.stdin_text = "hello\nworld"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        run_process({"ccs", "--version"});

        auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].seq, 1);
        EXPECT_EQ(calls[0].program, "claude");
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-p", "--resume", "abc"}));
        EXPECT_EQ(calls[0].arg_after("--resume"), "abc");
        EXPECT_EQ(calls[0].cwd, (home.work() / "sub").string());
        EXPECT_EQ(calls[0].input, "hello\nworld");
        EXPECT_EQ(calls[0].env_var("ZOR_T_MARK"), "seen");
        EXPECT_EQ(calls[0].env_var("HOME"), home.user().string());
        // No script means no response was consulted, so the field is null rather than -1, which
        // would mean the default was used.
        EXPECT_FALSE(calls[0].response.has_value());
        EXPECT_GT(calls[0].started_ns, 0);
        EXPECT_GE(calls[0].recorded_ns, calls[0].started_ns);
        EXPECT_EQ(calls[1].seq, 2);
        EXPECT_EQ(calls[1].program, "ccs");
        // No stdin_text was given, but read_stdin defaults to true, so the record holds an empty
        // string rather than null.
        EXPECT_EQ(calls[1].input, "");
    }
    // The FakeClaude was destroyed at the closing brace, so PATH must match its earlier value
    // again.
    EXPECT_EQ(std::getenv("PATH"), path_before);
}

// Guards pick the first unused response that fits; used ones are skipped;
// the default answers when nothing fits.
TEST(FakeClaude, AnswersFromTheScriptInOrderThenTheDefault) {
    TempHome home;
    FakeClaude fake(home.root());
    fake.script(
        {
            {.match_stdin = "ping", .out = "pong-1"},
            {.match_stdin = "ping", .out = "pong-2", .err = "warned", .exit_code = 3},
            {.match_args = {"--resume", "s1"}, .out = "resumed {{arg:--resume}}"},
            {.match_program = "ccs", .out = "from ccs"},
        },
        FakeResponse{.out = "echo: {{stdin}} in {{cwd}} as {{env:ZOR_T_WHO}}", .exit_code = 5});
    // The script is only a template; {{env:ZOR_T_WHO}} is filled in by each run, so setting the
    // variable after script() still reaches every answer.
    home.env().set("ZOR_T_WHO", "tester");

    struct Case {
        std::vector<std::string> argv;
        std::string input;
        std::string out;
        std::string err;
        int exit_code;
    };
    // Traced: "a ping here" takes response 0. "ping again" skips the used 0 and takes 1. "ping
    // thrice" finds 0 and 1 used, 2 needing "s1" and 3 needing ccs, so it falls to the default
    // with exit 5. A bare --resume lacks "s1" and also gets the default. The "s1" run takes 2.
    // Empty input gives "echo:  in …". ccs takes 3.
    const Case cases[] = {
        {{"claude", "-p"}, "a ping here", "pong-1", "", 0},
        {{"claude", "-p"}, "ping again", "pong-2", "warned", 3},
        {{"claude", "-p"}, "ping thrice", "echo: ping thrice in " + home.work().string() + " as tester", "", 5},
        {{"claude", "-p", "--resume"}, "x", "echo: x in " + home.work().string() + " as tester", "", 5},
        {{"claude", "-p", "--resume", "s1"}, "x", "resumed s1", "", 0},
        {{"claude", "-p"}, "", "echo:  in " + home.work().string() + " as tester", "", 5},
        {{"ccs", "-p"}, "", "from ccs", "", 0},
    };
    for (const auto& c : cases) {
        auto r = run_process(c.argv, {.stdin_text = c.input});
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.input;
    }
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    // Runs 0, 2 and 4 cover a scripted index, the default as -1, and a response chosen by
    // arguments.
    EXPECT_EQ(calls[0].response, 0);
    EXPECT_EQ(calls[2].response, -1);
    EXPECT_EQ(calls[4].response, 2);
}

TEST(FakeClaude, WritesFilesAndCanAnswerWithoutReadingStdin) {
    TempHome home;
    FakeClaude fake(home.root());
    // The first response checks only that --session-id is present. The second has no guards, so it
    // catches any other run.
    fake.script({
        {.match_args = {"--session-id"},
         .out = "made",
         .files = {{"{{env:CLAUDE_CONFIG_DIR}}/projects/p/{{arg:--session-id}}.jsonl", "{\"said\":\"{{stdin}}\"}\n"},
                   {"rel/out.txt", "here"}}},
        {.out = "early", .read_stdin = false},
    });
    auto r = run_process({"claude", "-p", "--session-id", "u-1"}, {.stdin_text = "hi"});
    EXPECT_EQ(r.out, "made");
    // The expected path shows that CLAUDE_CONFIG_DIR under TempHome points at home.user()/.claude;
    // both placeholders in the file name are expanded.
    EXPECT_EQ(read_file(home.user() / ".claude/projects/p/u-1.jsonl"), "{\"said\":\"hi\"}\n");
    // The relative name resolves against the run's cwd, which here is home.work().
    EXPECT_EQ(read_file(home.work() / "rel/out.txt"), "here");

    // A large input the stand-in never reads: it still answers and exits.
    r = run_process({"claude", "-p"}, {.stdin_text = std::string(1 << 20, 'x')});
    EXPECT_EQ(r.out, "early");
    EXPECT_EQ(r.exit_code, 0);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The input was never read, so it is recorded as null, not as an empty string.
    EXPECT_FALSE(calls[1].input.has_value());
}

// Runs at once each take a different one-shot response and a distinct
// sequence number, and every record line stays whole.
TEST(FakeClaude, ConcurrentRunsShareTheScriptSafely) {
    TempHome home;
    FakeClaude fake(home.root());
    constexpr int n = 8;
    std::vector<FakeResponse> script;
    // The 50 ms delay keeps all eight runs alive at the same time, so they compete for the
    // one-shot responses.
    for (int i = 0; i < n; ++i) script.push_back({.out = "answer-" + std::to_string(i), .delay_ms = 50});
    fake.script(script, FakeResponse{.out = "spare"});

    std::vector<RunResult> results(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            // Each thread sends 100000 bytes of its own letter, so any mix-up of inputs would show
            // in the size check.
            results[i] = run_process({"claude", "-p"}, {.stdin_text = std::string(100000, 'a' + i)});
        });
    for (auto& t : threads) t.join();

    std::set<std::string> answers;
    for (const auto& r : results) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        answers.insert(r.out);
    }
    // Eight distinct answers mean no response was handed out twice. "spare" would mean a run found
    // every response already taken.
    EXPECT_EQ(answers.size(), static_cast<size_t>(n));
    EXPECT_FALSE(answers.contains("spare"));

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(n));
    std::set<long> seqs, used;
    for (const auto& c : calls) {
        seqs.insert(c.seq);
        // A missing index becomes -9, which makes the set comparison below fail instead of
        // silently matching.
        used.insert(c.response.value_or(-9));
        ASSERT_TRUE(c.input.has_value());
        EXPECT_EQ(c.input->size(), 100000u);
    }
    EXPECT_EQ(seqs, (std::set<long>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(used, (std::set<long>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(FakeClaude, FailsLoudlyWithoutItsDirectory) {
    TempHome home;
    FakeClaude fake(home.root());
    // Declared after the fake, so it is destroyed first. The variable is restored before the
    // fake's own guard puts back the earlier environment.
    EnvGuard env;  // restored before the fake restores its own
    env.unset("FAKE_CLAUDE_DIR");
    auto r = run_process({"claude", "-p"});
    EXPECT_EQ(r.exit_code, 97);
    EXPECT_NE(r.err.find("FAKE_CLAUDE_DIR"), std::string::npos);
}
