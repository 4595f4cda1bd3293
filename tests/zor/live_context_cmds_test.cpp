// The live-context commands run from the zor binary.

#include <gtest/gtest.h>

#include "support/lc_support.hpp"
#include "support/run.hpp"

using namespace lctest;
using testsupport::read_file;
using testsupport::run_zor;
using testsupport::TempHome;
using testsupport::write_file;

TEST(LiveContextCommands, SaveAmendDownload) {
    TempHome th;
    make_repo(th.work());
    auto save = run_zor({"live", "context-save", "a1", "fixed", "the", "-x", "flag"});
    EXPECT_EQ(save.exit_code, 0) << save.err;
    EXPECT_EQ(save.out, "SAVED:a1\n");
    EXPECT_TRUE(read_file(context_file("a1")).value().ends_with("---\nfixed the -x flag\n"));

    auto amend = run_zor({"live", "amend-signoff", "a1", "more", "notes"});
    EXPECT_EQ(amend.exit_code, 0) << amend.err;
    EXPECT_EQ(amend.out, "AMENDED:a1\n");

    write_file(th.work() / ".claude" / "a1-commune.md", "from the drop");
    auto dl = run_zor({"live", "psyche-download", "a1"});
    EXPECT_EQ(dl.exit_code, 0) << dl.err;
    EXPECT_TRUE(dl.out.starts_with("<psyche-stamp machine=")) << dl.out;
    EXPECT_NE(dl.out.find("\nfixed the -x flag\n\n## Post-Signoff Amendment ("), std::string::npos);
    EXPECT_NE(dl.out.find("---\nmore notes\n"), std::string::npos);
    EXPECT_TRUE(dl.out.ends_with(")\nfrom the drop\n")) << dl.out;
}

TEST(LiveContextCommands, RefusalsExitNonZeroWithTokens) {
    TempHome th;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"live", "psyche-download", "nobody"}, "NO-CONTEXT:nobody (no stored context)\n"},
        {{"live", "psyche-download", "a.b"}, "INVALID_ID:a.b\n"},
        {{"live", "context-save", "a1"}, "empty context body\n"},
        {{"live", "context-save", "a/b", "text"}, "INVALID_ID:a/b\n"},
        {{"live", "amend-signoff", "nobody", "x"}, "NO-CONTEXT:nobody (nothing to amend \u2014 no stored context)\n"},
        {{"live", "suppress-drift", "a1", "my.app"}, "INVALID_ID:my.app\n"},
        {{"live", "fork", "nobody", "b"}, "NO_CONTEXT:nobody (no agents/nobody/live_context.md \u2014 nothing to fork)\n"},
        {{"live", "fork", "x", "x"}, "INVALID_FORK:x src and new_id must differ\n"},
    };
    for (const auto& c : cases) {
        auto r = run_zor(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(r.err.ends_with(c.err)) << c.args[1] << ": " << r.err;
    }
}

TEST(LiveContextCommands, Suppress) {
    TempHome th;
    auto sup = run_zor({"live", "suppress-drift", "a1", "proj"});
    EXPECT_EQ(sup.exit_code, 0) << sup.err;
    EXPECT_EQ(sup.out, "SUPPRESSED:a1 proj\n");
    EXPECT_TRUE(fs::exists(th.home() / "suppressions" / "a1__proj.marker"));
}
