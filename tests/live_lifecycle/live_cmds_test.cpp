// The lifecycle members of `live`, run through the zor binary.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/agent_ids.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;

// With no ids file the spec asks for a new agent, and with one known id it picks that id; in both
// cases the result is one JSON line.
TEST(LivePickSpecCommand, PrintsCompactSpecAndResolves) {
    TempHome h;
    fs::create_directories(h.root() / "repo");
    testsupport::CwdGuard cwd(h.root() / "repo");
    auto fresh = run_zor({"live", "pick-spec"});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(fresh.out.rfind(R"({"kind":"prompt-new","header":"Agent",)", 0), 0u) << fresh.out;
    EXPECT_NE(fresh.out.find(R"({"label":"repo-bug-handler","description":"starter: bug investigation specialist"})"),
              std::string::npos);
    EXPECT_EQ(fresh.out.back(), '\n');
    // The first line feed is also the last character, so the whole spec is printed on a single
    // line.
    EXPECT_EQ(fresh.out.find('\n'), fresh.out.size() - 1);

    // With one id listed in the repo's .claude ids file, the spec becomes an automatic pick of
    // that id.
    write_file(h.root() / "repo" / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["solo"],"last_used":""})");
    EXPECT_EQ(run_zor({"live", "pick-spec"}).out, "{\"kind\":\"auto\",\"id\":\"solo\"}\n");
    EXPECT_EQ(run_zor({"live", "pick-spec", "--resolve", "solo"}).out,
              "{\"kind\":\"resolve\",\"name\":\"solo\",\"in_this_repo_history\":true,\"live\":false,"
              "\"other_repos\":[]}\n");
    // An id containing a slash is reported inside the JSON output with exit code 0, not as a
    // failing command.
    auto bad = run_zor({"live", "pick-spec", "--resolve", "a/b"});
    EXPECT_EQ(bad.exit_code, 0);
    EXPECT_NE(bad.out.find(R"("error":"invalid id: a/b")"), std::string::npos) << bad.out;
}
