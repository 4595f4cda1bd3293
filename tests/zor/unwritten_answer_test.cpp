// A command whose answer could not be written (standard output full or
// closed) failed and says so on standard error; a hook keeps its status.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/guards.hpp"
#include "support/run.hpp"

namespace {

// zor with `args`, its standard output as `redirect` makes it ("> /dev/full",
// ">&-"), through a shell of the test's own.
testsupport::RunResult run_redirected(const std::string& redirect, const std::vector<std::string>& args,
                                      const std::string& input = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh", testsupport::zor_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_process(argv, testsupport::fed(input));
}

}  // namespace

TEST(UnwrittenAnswer, ACommandWhoseAnswerIsLostFailsAndAHookGoesOn) {
    testsupport::TempHome home;
    ASSERT_EQ(testsupport::run_zor({"live", "context-save", "ann", "a note"}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        bool hook;
    };
    const Case cases[] = {
        {{"doctor"}, "", false},
        {{"live", "psyche-download", "ann"}, "", false},
        {{"live", "pick-spec"}, "", false},
        {{"--version"}, "", false},
        {{"plugin-session-start"}, R"({"source":"startup","session_id":"s1"})", true},
    };
    for (const std::string redirect : {">/dev/full", ">&-"}) {
        for (const auto& c : cases) {
            const std::string what = redirect + " " + c.args.front() + " " + c.args.back();
            // Each answers something when it can.
            auto fine = testsupport::run_zor(c.args, testsupport::fed(c.input));
            ASSERT_EQ(fine.exit_code, 0) << what << ": " << fine.err;
            if (!c.hook) {
                ASSERT_FALSE(fine.out.empty()) << what;
            }
            auto r = run_redirected(redirect, c.args, c.input);
            if (c.hook) {
                EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
                continue;
            }
            EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
            EXPECT_NE(r.err.find("its answer could not be written to standard output"), std::string::npos)
                    << what << ": " << r.err;
        }
    }
}
