// The perch index: listings give what the full walk gives, read only the
// records a caller can use once the index stands, and see every change that
// zor's writers make, or that anything else makes once the index is old.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_index.hpp"
#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
#include "support/guards.hpp"
#include "support/hooks_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace perch_index = common::core::perch_index;
namespace kivery = common::core::kivery;
using common::core::records::InfoJson;
using common::core::records::PerchState;

constexpr std::size_t LARGE = 300;  // past the size from which the index is trusted

// Waits until the clock the index reads its start by (the coarse one) has
// passed the change time of everything in the home tree: a listing that
// begins then may stand for every record there. (File times can run ahead of
// that clock, so one tick of it is not enough.)
void past_change_times() {
    auto nanos = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    std::int64_t newest = 0;
    const fs::path root = kivery::ver_ezud();
    std::vector<fs::path> paths{root};
    for (const auto& e : fs::recursive_directory_iterator(root))
        paths.push_back(e.path());
    for (const auto& p : paths) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0)
            newest = std::max(newest, nanos(st.st_ctim));
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (struct timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && nanos(now) <= newest &&
                                std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class PerchIndexTest : public ::testing::Test {
protected:
    testsupport::TempHome home;

    // A record written as a test (or another program) would: not through zor's writers.
    static void plant(const std::string& id, PerchState state, const std::string& session, std::uint32_t parent) {
        testsupport::write_file(kivery::info_file(id),
                                common::core::records::to_json(InfoJson::make(id, "listen", 1, session, state, parent,
                                                                              std::nullopt)));
    }

    // Perches p-0 ... p-<n-1>, sessions s-<i>, every third a psyche, then a
    // pause so that the index's first listing begins past their change times.
    static void plant_many(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            plant("p-" + std::to_string(i), i % 3 == 0 ? PerchState::Psyche : PerchState::Listener,
                  "s-" + std::to_string(i), 50000 + static_cast<std::uint32_t>(i));
        past_change_times();
    }

    static perch_index::Listing with_session(const std::string& session) {
        return perch_index::perches_where(
            [&](std::string_view, const perch_index::Summary& s) { return s.session_id == session; });
    }

    static std::vector<std::string> names(const perch_index::Listing& l) {
        std::vector<std::string> out;
        for (const auto& [name, info] : l.perches)
            out.push_back(name);
        return out;
    }
};

TEST_F(PerchIndexTest, ListsWhatTheWalkListsInItsOrderWhateverTheIndexHolds) {
    testsupport::write_file(kivery::info_file("broken"), "{not json");
    fs::create_directories(kivery::perch_dir("no-record"));
    plant_many(20);
    const auto all = kivery::enumerate_perches();
    ASSERT_EQ(all.size(), 20u);
    auto keep_all = [](std::string_view, const perch_index::Summary&) { return true; };
    // No index, a fresh one, then one that is not ours, cut or garbage.
    for (const std::string damage : {"", "", "zor perch index 2 garbage\n", "p-1\t1\t2\n", "\x01\x02"}) {
        if (!damage.empty())
            testsupport::write_file(perch_index::index_path(), damage);
        const auto listed = perch_index::perches_where(keep_all);
        EXPECT_TRUE(listed.listed);
        EXPECT_EQ(listed.perches, all) << "index: " << damage;
        const auto one = with_session("s-7");
        EXPECT_EQ(names(one), std::vector<std::string>{"p-7"}) << "index: " << damage;
    }
    // Once the index stands, a lookup reads the one record it finds.
    EXPECT_EQ(with_session("s-7").records_read, 1u);
    EXPECT_EQ(with_session("none").records_read, 0u);
}

TEST_F(PerchIndexTest, ALargeTreeReadsOnlyTheRecordsALookupCanUse) {
    plant_many(LARGE);
    EXPECT_EQ(with_session("none").records_read, LARGE);  // the first listing reads them all
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(with_session("none").records_read, 0u);
        const auto found = with_session("s-41");
        EXPECT_EQ(names(found), std::vector<std::string>{"p-41"});
        EXPECT_EQ(found.records_read, 1u);
    }
}

TEST_F(PerchIndexTest, WhatZorsWritersChangeShowsAtOnce) {
    plant_many(LARGE);
    (void)with_session("none");
    ASSERT_EQ(with_session("none").records_read, 0u);
    ASSERT_TRUE(common::events::hook_output::patch_session_id("p-41", "moved", 50041));
    EXPECT_EQ(names(with_session("moved")), std::vector<std::string>{"p-41"});
    EXPECT_TRUE(with_session("s-41").perches.empty());
    // A perch that is gone is not named, and one new beside is.
    fs::remove_all(kivery::perch_dir("p-41"));
    plant("new-one", PerchState::Listener, "moved", 1);
    EXPECT_EQ(names(with_session("moved")), std::vector<std::string>{"new-one"});
}

TEST_F(PerchIndexTest, ARecordChangedBehindZorsBackShowsOnceTheIndexIsOld) {
    plant_many(LARGE);
    (void)with_session("none");
    ASSERT_EQ(with_session("none").records_read, 0u);
    plant("p-41", PerchState::Listener, "behind", 1);  // in place: the index does not know
    // An index as old as the trust lasts: the listing looks at every record again.
    auto text = testsupport::read_file(perch_index::index_path()).value_or("");
    const auto start = std::string("zor perch index 2 ").size();
    const auto end = text.find(' ', start);
    ASSERT_NE(end, std::string::npos);
    text.replace(start, end - start, std::to_string(std::stoll(text.substr(start, end - start)) - 11'000'000'000));
    testsupport::write_file(perch_index::index_path(), text);
    EXPECT_EQ(names(with_session("behind")), std::vector<std::string>{"p-41"});
}

TEST_F(PerchIndexTest, AStaleEntryOfATrustedIndexFallsBackToTheWalk) {
    plant_many(LARGE);
    (void)with_session("none");
    // The index names p-41 for s-41, but its record no longer says so.
    plant("p-41", PerchState::Listener, "elsewhere", 1);
    plant("p-42", PerchState::Listener, "s-41", 1);
    const auto found = with_session("s-41");
    EXPECT_EQ(names(found), std::vector<std::string>{"p-42"});
}

// The index as a writer other than zor's would leave it: the line of `id`
// given another name and session, the rest as it was, then `mode`.
void forge_entry(const std::string& id, const std::string& name, const std::string& session, fs::perms mode) {
    auto text = testsupport::read_file(perch_index::index_path()).value_or("");
    const auto at = text.find("\n" + id + "\t");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
    const auto end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    line.replace(0, id.size(), name);
    line.replace(line.rfind('\t') + 1, std::string::npos, session);
    text.replace(at + 1, end - at - 1, line);
    testsupport::write_file(perch_index::index_path(), text);
    fs::permissions(perch_index::index_path(), mode);
}

// An entry whose name leads out of the perches' directory is never followed:
// the record there, however well it matches, is no perch of this tree.
TEST_F(PerchIndexTest, AnEntryNamingAPathOutsideTheTreeIsNotFollowed) {
    plant_many(LARGE);
    (void)with_session("none");
    ASSERT_EQ(with_session("none").records_read, 0u);
    const fs::path foreign = home.home() / "foreign";
    fs::create_directories(foreign);
    testsupport::write_file(foreign / "info.json",
                            common::core::records::to_json(InfoJson::make("foreign", "listen", 1, "wanted",
                                                                          PerchState::Listener, 7, std::nullopt)));
    forge_entry("p-41", "../foreign", "wanted", fs::perms::owner_read | fs::perms::owner_write);
    const auto found = with_session("wanted");
    EXPECT_TRUE(found.perches.empty()) << names(found).front();
    EXPECT_EQ(names(with_session("s-41")), std::vector<std::string>{"p-41"});
}

// An index that others may write is not believed: it could hide a perch
// from its session's hooks. The next listing walks and writes it anew, private.
TEST_F(PerchIndexTest, AnIndexOthersMayWriteIsRebuilt) {
    plant_many(LARGE);
    (void)with_session("none");
    ASSERT_EQ(with_session("none").records_read, 0u);
    forge_entry("p-41", "p-41", "hidden", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                                              fs::perms::others_read | fs::perms::others_write);
    EXPECT_EQ(names(with_session("s-41")), std::vector<std::string>{"p-41"});
    EXPECT_EQ(fs::status(perch_index::index_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(with_session("none").records_read, 0u);  // the new one stands
}

// The hook of a session with no perch, among many perches of other
// sessions: once the index stands it reads no record at all.
TEST(PerchIndexHook, PromptOfASessionWithoutAPerchReadsNoRecord) {
    hooktest::HookHome home;
    for (std::size_t i = 0; i < LARGE; ++i)
        home.perch("other-" + std::to_string(i), PerchState::Listener, "s-" + std::to_string(i), std::nullopt,
                   60000 + static_cast<std::uint32_t>(i));
    past_change_times();
    home.env().set("ZOZ_TRACE", "1");
    const std::string input = R"({"session_id":"nobody","hook_event_name":"UserPromptSubmit","prompt":"hi"})";
    auto first = hooktest::run_hook("hook-prompt", input);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.err.find("[zor] perch listing: " + std::to_string(LARGE) + " read"), std::string::npos)
        << first.err;
    auto again = hooktest::run_hook("hook-prompt", input);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("[zor] perch listing: 0 read"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
}

}  // namespace
