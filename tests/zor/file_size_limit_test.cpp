// Under a file-size limit every write past it fails (EFBIG) instead of
// ending the writer: each command reports the failure its own way, a hook
// still lets the CLI's turn go on, and no temporary file of a failed write
// stays behind.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hooks_support.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;

namespace {

// A limit below every record, spool page and cache the commands write.
constexpr const char* LIMIT = "--fsize=64";

// zor with `args` under the limit, as `prlimit` starts it (SIGXFSZ at its default).
testsupport::RunResult run_limited(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{"prlimit", LIMIT, "--", testsupport::zor_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_process(argv, testsupport::fed(input));
}

// Every "*.tmp" entry below `dir`.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
        if (e.path().extension() == ".tmp")
            out.push_back(e.path().string());
    return out;
}

}  // namespace

TEST(FileSizeLimit, NoCommandDiesOfItAndAFailedWriteLeavesNoTemporaryFile) {
    if (::system("prlimit --fsize=64 -- true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "prlimit is not available";
    hooktest::HookHome home;
    // A session id long enough that the session cache outgrows the limit.
    const std::string session(100, 's');
    home.perch("ann", PerchState::Live, session);
    hooktest::queue("ann", "bob", "a message the hooks hand out");
    ASSERT_EQ(testsupport::run_zor({"live", "context-save", "ann", "a first note"}).exit_code, 0);
    // The environment file already holds more than the limit: the hook's append fails.
    testsupport::write_file(home.env_file(), std::string(100, '#') + "\n");
    const std::string input = R"({"session_id":")" + session + R"(","source":"startup","prompt":"hi"})";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;            // the exit status, or -1 for any but death by a signal
        std::string err_line;  // what standard error must say, when anything
    };
    const Case cases[] = {
        {{"plugin-session-start"}, input, 0, ""},
        {{"hook-prompt"}, input, 0, ""},
        {{"hook-check"}, input, 0, ""},
        {{"hook-idle"}, input, 0, ""},
        {{"session-resume"}, input, 0, ""},
        {{"send", "carol", "bob"}, "a message for a perch nobody polls", 1, "SEND_FAILED"},
        {{"live", "context-save", "ann", std::string(200, 'n')}, "", -1, ""},
        {{"doctor"}, "", -1, ""},
        {{"poll", "dan", "--setup", "--pulse-interval", "0"}, "", -1, ""},
    };
    for (const auto& c : cases) {
        auto r = run_limited(c.args, c.input);
        const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_FALSE(r.timed_out) << what;
        // run_process gives -1 for a child ended by a signal.
        EXPECT_NE(r.exit_code, -1) << what << " died of a signal: " << r.err;
        if (c.status >= 0) {
            EXPECT_EQ(r.exit_code, c.status) << what << ": " << r.err;
        }
        if (!c.err_line.empty()) {
            EXPECT_NE(r.err.find(c.err_line), std::string::npos) << what << ": " << r.err;
        }
    }
    EXPECT_EQ(temp_files(home.home()), std::vector<std::string>{});
}
