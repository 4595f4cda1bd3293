/*
 * Checks zor::hook_idle::create_more_done_sentinel, which for a perch id leaves an empty
 * ".more-done" file in the directory of the perch named "<id>-psyche". A table of cases sets up
 * each case in its own TempHome: the perch's record and ready file, the psyche's ready file and
 * ZOR_ECHO_COMMUNE. It expects the sentinel only when every gate passes. A second test checks that
 * an existing sentinel is emptied in place and that no psyche directory appears when none was
 * there.
 */
#include <optional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "support/guards.hpp"
#include "zor/hook_idle.hpp"

namespace fs = std::filesystem;
using common::core::types::PerchState;

namespace {

// Writes an info record for `id` with role "listen", this test process's pid and the given state
// and session, then the perch's empty ready file.
void write_record(const std::string& id, PerchState state, const std::string& session) {
    auto info = common::core::types::InfoJson::make(id, "listen", std::uint32_t(::getpid()), session, state, std::nullopt,
                                              std::nullopt);
    testsupport::write_file(common::core::kivery::info_file(id), common::core::types::to_json(info));
    testsupport::write_file(common::core::kivery::ready_file(id), "");
}

}  // namespace

TEST(IdleSentinel, WrittenOnlyWhenEveryGateHolds) {
    struct Case {
        const char* name;
        std::optional<PerchState> state;  // nullopt: no record at all
        const char* session;
        bool psyche_ready;
        const char* echo_env;  // nullptr: unset
        bool expect;
    };
    // Each row breaks one gate of the last row; "empty guard value" expects the sentinel, so an
    // empty ZOR_ECHO_COMMUNE counts as unset.
    const Case cases[] = {
        {"no record", std::nullopt, "sess-uuid-1", true, nullptr, false},
        {"listener record", PerchState::Listener, "sess-uuid-1", true, nullptr, false},
        {"empty session", PerchState::Live, "", true, nullptr, false},
        {"psyche not ready", PerchState::Live, "sess-uuid-1", false, nullptr, false},
        {"inside echo commune", PerchState::Live, "sess-uuid-1", true, "1", false},
        {"empty guard value", PerchState::Live, "sess-uuid-1", true, "", true},
        {"all gates hold", PerchState::Live, "sess-uuid-1", true, nullptr, true},
    };
    for (const auto& c : cases) {
        testsupport::TempHome home;
        if (c.echo_env)
            home.env().set("ZOR_ECHO_COMMUNE", c.echo_env);
        else
            home.env().unset("ZOR_ECHO_COMMUNE");
        if (c.state)
            write_record("me", *c.state, c.session);
        // The psyche directory exists in every case, so a missing sentinel comes from a gate, not
        // from a missing directory.
        fs::create_directories(common::core::kivery::perch_dir("me-psyche"));
        if (c.psyche_ready)
            testsupport::write_file(common::core::kivery::ready_file("me-psyche"), "");

        zor::hook_idle::create_more_done_sentinel("me");
        auto sentinel = common::core::kivery::perch_dir("me-psyche") / ".more-done";
        EXPECT_EQ(fs::exists(sentinel), c.expect) << c.name;
        if (c.expect) {
            EXPECT_EQ(fs::file_size(sentinel), 0u) << c.name;
        }
        // Only the psyche's perch gets the sentinel, never the perch named in the call.
        EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("me") / ".more-done")) << c.name;
    }
}

TEST(IdleSentinel, OverwriteEmptiesInPlaceAndNeverCreatesThePerch) {
    testsupport::TempHome home;
    home.env().unset("ZOR_ECHO_COMMUNE");
    write_record("me", PerchState::Live, "s");
    testsupport::write_file(common::core::kivery::ready_file("me-psyche"), "");
    auto sentinel = common::core::kivery::perch_dir("me-psyche") / ".more-done";
    testsupport::write_file(sentinel, "old");
    struct stat before{};
    // The inode taken here shows afterwards that the file was truncated, not removed and made
    // again.
    ASSERT_EQ(::stat(sentinel.c_str(), &before), 0);
    zor::hook_idle::create_more_done_sentinel("me");
    struct stat after{};
    ASSERT_EQ(::stat(sentinel.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // same file: its creation time stays

    // "other" has a live record but neither a psyche ready file nor a psyche directory.
    write_record("other", PerchState::Live, "s");
    zor::hook_idle::create_more_done_sentinel("other");
    EXPECT_FALSE(fs::exists(common::core::kivery::perch_dir("other-psyche")));
}
