// `zor doctor`: the spools it checks and heals, and a look that writes nothing.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"
#include "common/msg/sqlite.hpp"
#include "common/tracked/store.hpp"
#include "support/damaged_page.hpp"
#include "support/guards.hpp"
#include "support/run.hpp"
#include "zor/doctor_spools.hpp"

namespace fs = std::filesystem;
using zor::doctor::DiagRow;
using zor::doctor::DiagStatus;

namespace {

// Spools n messages to id, each from "bob" and padded with 200 'm' characters, so 300 of them come
// to well over 60,000 bytes and fill many pages of the spool. An ASSERT_TRUE inside this void
// helper ends only the helper on failure, so the calling test goes on.
void fill(const std::string& id, int n) {
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(common::msg::spool::spool_message(id, "bob", "message " + std::to_string(i) + " " +
                                                                   std::string(200, 'm'),
                                                      common::core::kivery::kivery_dir()));
}

// Every entry of the tree: its kind, size, change time and bytes.
using Snapshot = std::map<std::string, std::tuple<int, std::uintmax_t, std::int64_t, std::string>>;
// Walks root recursively and keys each entry by its path relative to root. It uses symlink_status,
// so links are recorded as links and not followed. Size and contents are taken only for regular
// files; a failed read gives "?". Two snapshots compare equal only if no entry changed its kind,
// size, change time or bytes.
Snapshot snapshot(const fs::path& root) {
    Snapshot s;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const bool file = fs::is_regular_file(status);
        std::error_code ec;
        // The error_code overload does not throw for an entry whose time can't be read, such as a
        // dangling link; ec is checked below and stores 0 instead.
        const auto mtime = fs::last_write_time(it->path(), ec).time_since_epoch().count();
        s[it->path().lexically_relative(root).string()] = {
            int(status.type()), file ? fs::file_size(it->path()) : 0, ec ? 0 : std::int64_t(mtime),
            file ? testsupport::read_file(it->path()).value_or("?") : ""};
    }
    return s;
}

}  // namespace

// doctor did not look at spools: a damaged one went unnamed, and --fix left it.
TEST(DoctorSpools, ADamagedSpoolIsNamedAndFixHealsIt) {
    // Every spool and file this test makes lives under kivery_dir inside this TempHome.
    testsupport::TempHome h;
    const auto kivery = common::core::kivery::kivery_dir();
    // "whole" stays intact, so the check must tell a healthy spool from the damaged one.
    fill("whole", 3);
    // "hurt" gets enough rows for overwrite_a_page_of_rows to find a page to overwrite; the assert
    // below requires that it changed something.
    fill("hurt", 300);
    const fs::path file = kivery / "hurt" / "spool.db";
    ASSERT_NE(testsupport::overwrite_a_page_of_rows(file), 0u);
    // The damaged bytes are kept to prove that the look leaves the file as it is, and that the
    // set-aside copy made by --fix holds exactly these bytes.
    const std::string damaged = testsupport::read_file(file).value_or("");

    auto look = zor::doctor_spools::check_spools(false);
    ASSERT_EQ(look.size(), 2u);
    // The summary row stays Pass even when a spool is damaged; each damaged spool adds its own
    // Warn row, so 1 summary + 1 damaged = 2 rows.
    EXPECT_EQ(look[0], (DiagRow{"spools", "2 checked, 1 damaged", DiagStatus::Pass}));
    EXPECT_TRUE(look[1].detail.starts_with("the spool of hurt is damaged: database disk image is malformed"))
        << look[1].detail;
    EXPECT_TRUE(look[1].detail.ends_with(" (run --fix to heal it)")) << look[1].detail;
    EXPECT_EQ(look[1].status, DiagStatus::Warn);
    EXPECT_EQ(testsupport::read_file(file), damaged) << "a look changes nothing";

    // With fix on, one more row reports the heal: summary, damage warning, heal report.
    auto fix = zor::doctor_spools::check_spools(true);
    ASSERT_EQ(fix.size(), 3u);
    const std::string healed = "healed the spool of hurt: saved ";
    ASSERT_TRUE(fix[2].detail.starts_with(healed)) << fix[2].detail;
    const auto at = fix[2].detail.find("; the damaged file is at ");
    ASSERT_NE(at, std::string::npos);
    // "; the damaged file is at " is 25 characters long, so what follows it is the path of the
    // set-aside file.
    EXPECT_EQ(testsupport::read_file(fix[2].detail.substr(at + 25)), damaged);
    auto pending = common::msg::spool::pending_count("hurt", kivery);
    ASSERT_TRUE(pending);
    // The saved count sits between the "healed" prefix and " messages" (9 characters). With
    // "...saved N messages; the damaged file is at ...", the substring starting at healed.size()
    // with length at - healed.size() - 9 is "N". It must match what the rebuilt spool still holds.
    EXPECT_EQ(std::to_string(*pending), fix[2].detail.substr(healed.size(), at - healed.size() - 9));
    // A second --fix finds nothing damaged and returns only the summary, so healing twice does no
    // more.
    EXPECT_EQ(zor::doctor_spools::check_spools(true),
              (std::vector<DiagRow>{{"spools", "2 checked, 0 damaged", DiagStatus::Pass}}));
}

// A damaged WAL frame made SQLite drop every commit after it, and doctor
// said "0 damaged": the look reads the WAL through, and --fix keeps them.
TEST(DoctorSpools, ACommitLostPastADamagedWalFrameIsNamedAndFixKeepsIt) {
    testsupport::TempHome h;
    const auto kivery = common::core::kivery::kivery_dir();
    pid_t writer = ::fork();  // its connection closes as it ends: the WAL stays as written
    // The child spools 20 messages and leaves with _exit, so neither the parent's exit handlers
    // nor gtest teardown run in it. A failed spool gives exit code 1.
    if (writer == 0) {
        for (int i = 0; i < 20; ++i)
            if (!common::msg::spool::spool_message("walled", "bob", "queued " + std::to_string(i), kivery))
                ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    // The parent goes on only if the child spooled all 20 messages.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Overwrites WAL frame 5 of "walled"'s spool. The commits after it are the ones the look must
    // still count and --fix must keep.
    ASSERT_TRUE(testsupport::overwrite_wal_frame(kivery / "walled" / "spool.db", 5));

    auto look = zor::doctor_spools::check_spools(false);
    ASSERT_EQ(look.size(), 2u);
    // Only "walled" exists here, hence "1 checked".
    EXPECT_EQ(look[0], (DiagRow{"spools", "1 checked, 1 damaged", DiagStatus::Pass}));
    EXPECT_TRUE(look[1].detail.starts_with("the spool of walled is damaged: spool.db-wal is damaged at frame 5: "))
        << look[1].detail;
    auto fix = zor::doctor_spools::check_spools(true);
    ASSERT_EQ(fix.size(), 3u);
    // All 20 messages are saved, including those written after the damaged frame.
    EXPECT_TRUE(fix[2].detail.starts_with("healed the spool of walled: saved 20 messages; ")) << fix[2].detail;
    EXPECT_EQ(common::msg::spool::pending_count("walled", kivery), 20);
}

// Plain doctor switched a rollback-journal registry to WAL and wrote the
// schema into an empty one; without --fix it reads and writes nothing.
TEST(DoctorLook, PlainDoctorWritesNothingInTheHomeTree) {
    // Two registry shapes, each checked in its own TempHome: an SQLite registry holding one row,
    // and a zero-byte file.
    const std::pair<const char*, std::string> registries[] = {{"rollback journal", "rollback"}, {"empty", ""}};
    for (const auto& [what, kind] : registries) {
        testsupport::TempHome h;
        const auto kivery = common::core::kivery::kivery_dir();
        // The seed and a worktree for "gone" with an uncommitted notes.md add more home-tree state
        // that doctor must leave untouched.
        ASSERT_TRUE(common::tracked::store::ensure_seed()) << what;
        ASSERT_TRUE(common::tracked::store::ensure_worktree(common::tracked::stamp::TrailerScope::Agent, "gone"))
            << what;
        testsupport::write_file(common::core::kivery::agent_worktree_path("gone") / "notes.md", "uncommitted\n");
        fill("waiting", 5);
        fill("hurt", 300);
        ASSERT_NE(testsupport::overwrite_a_page_of_rows(kivery / "hurt" / "spool.db"), 0u);
        fill("busy", 2);  // its -wal and -shm stay beside it
        // A record and a ready file make "gone" a perch for doctor to judge, next to the registry
        // row written below.
        auto info = common::core::records::InfoJson::make("gone", "listen", 999999, "",
                                                          common::core::records::PerchState::Listener, std::nullopt,
                                                          std::nullopt);
        testsupport::write_file(common::core::kivery::info_file("gone"), common::core::records::to_json(info));
        testsupport::write_file(common::core::kivery::ready_file("gone"), "");
        const fs::path registry = kivery / ".registry";
        // An empty kind writes a zero-byte registry; otherwise the schema and one agent row are
        // written through a Connection.
        if (kind.empty()) {
            testsupport::write_file(registry, "");
        } else {
            auto db = common::msg::sqlite::Connection::open(registry);
            ASSERT_TRUE(db && db->exec(common::msg::registry::SCHEMA) &&
                        db->exec("INSERT INTO agents VALUES ('gone', '127.0.0.1:9', 999999, '2026-01-01 00:00:00')"));
        }
        // Change times that a write would move, even within the same clock tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Taken after the sleep, so any write doctor makes moves a change time that differs from
        // the one recorded here.
        const auto before = snapshot(h.root());
        // Runs the zor binary itself, so every doctor check runs, not just the spool check.
        auto look = testsupport::run_zor({"doctor"});
        EXPECT_NE(look.out.find("WARN spools: the spool of hurt is damaged"), std::string::npos) << look.out;
        // "0 live" shows the registry was read in both shapes.
        EXPECT_NE(look.out.find("PASS registry: 0 live, "), std::string::npos) << what << look.out;
        const auto after = snapshot(h.root());
        // This loop catches entries that changed or were added; the next one catches entries that
        // were removed.
        for (const auto& [path, entry] : after)
            EXPECT_TRUE(before.contains(path) && before.at(path) == entry) << what << ": changed " << path;
        for (const auto& [path, entry] : before)
            EXPECT_TRUE(after.contains(path)) << what << ": removed " << path;
    }
}
