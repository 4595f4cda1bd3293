// A REPLY or NOTIFY that reaches neither its target's listener nor its spool
// leaves a trace in the wrapper's log, and the wrapper goes on.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/core/kivery.hpp"
#include "support/guards.hpp"
#include "support/wrapper_support.hpp"

namespace fs = std::filesystem;
using testsupport::TempHome;
using namespace wrapper_test;

TEST(WrapperMarkers, LostReplyAndNotifyAreLoggedWithTargetAndWhy) {
    TempHome h;
    make_ready(PSYCHE);
    World w;
    w.polls.push_back({0, msg("bob", "hello psyche")});
    w.polls.push_back({0, msg("carol", "second")});
    w.cli = [](const common::core::spawn::ChildSpec& s) {
        if (s.args[1] == "--session-id")
            return Answer{"ready"};
        if (s.input->find("hello psyche") != std::string::npos)
            return Answer{"[REPLY]\nhi bob\n[/REPLY]\n[NOTIFY]\nbob said hello\n[/NOTIFY]"};
        return Answer{"[REPLY]\nhi carol\n[/REPLY]"};
    };
    auto state = make_state(w);
    const fs::path decoy = h.root() / "decoy.db";
    testsupport::write_file(decoy, "not a spool of ours");
    for (const char* id : {"bob", SELF}) {
        fs::create_directories(common::core::kivery::perch_dir(id));
        fs::create_symlink(decoy, common::core::kivery::perch_dir(id) / "spool.db");
    }
    state.run();

    const std::string log = log_text();
    for (const std::string line : {"[MARKER] REPLY to bob LOST: not taken live (no listener registered) and its "
                                   "spool refused it: refusing the spool of bob: a symbolic link",
                                   "[MARKER] NOTIFY to t LOST: not taken live (no listener registered) and its "
                                   "spool refused it: refusing the spool of t: a symbolic link"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The next message was still answered and its reply delivered.
    EXPECT_EQ(spooled("carol"), std::vector<std::string>{"hi carol"});
    EXPECT_EQ(testsupport::read_file(decoy), "not a spool of ours");
}
