#include "common/msg/set_aside.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <mutex>
#include <utility>

#include "common/core/files.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/msg/wal_file.hpp"

namespace common::msg::set_aside {

namespace fs = std::filesystem;

namespace {

constexpr auto LOCK_WAIT = std::chrono::milliseconds(5000);
// A heal of a large store takes seconds: its users wait longer for it than heals wait for each other.
constexpr auto OPEN_WAIT = std::chrono::milliseconds(30000);

std::mutex g_mutex;
std::vector<SetAside> g_set_aside;

void note(SetAside s) {
    std::lock_guard guard(g_mutex);
    g_set_aside.push_back(std::move(s));
}

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
    fs::path p = file;
    p += std::string(suffix);
    return p;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Moves the file aside, then its -wal and -shm beside it: an opener that
// finds the file gone makes a fresh one and never reads the old journal
// into it once the journal is gone too. A journal file left without its
// file (a kill between) goes aside by its own name.
std::expected<fs::path, std::error_code> move_aside_with_journal(const fs::path& file) {
    std::optional<fs::path> aside;
    if (present(file)) {
        auto moved = common::core::files::move_aside_unreadable(file);
        if (!moved)
            return std::unexpected(moved.error());
        aside = *moved;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path side = with_suffix(file, suffix);
        if (!present(side))
            continue;
        if (aside)
            (void)common::core::no_follow::rename_entry(side, with_suffix(*aside, suffix));
        else if (auto moved = common::core::files::move_aside_unreadable(side); moved && !aside)
            aside = *moved;
    }
    if (!aside)
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return *aside;
}

// Moves the file aside with its journal files, unless it opens by now.
void move_aside_if_still_broken(const fs::path& file, std::string_view store, const Opener& open) {
    // Without the lock the fresh store another opener made may be the one moved: left alone.
    auto lock = common::core::lock::FileLock::directory(file.parent_path(), LOCK_WAIT);
    if (!lock)
        return;
    {
        auto again = open();
        if (again || !holds_no_database(again.error()))
            return;
    }
    if (auto aside = move_aside_with_journal(file))
        note(SetAside{std::string(store), *aside});
}

sqlite::Error heal_error(std::string_view what, const fs::path& file, std::error_code ec = {}) {
    std::string message = std::string(what) + " " + file.string();
    if (ec)
        message += ": " + ec.message();
    return sqlite::Error{sqlite::Error::Kind::Filesystem, ec ? ec.value() : EAGAIN, message};
}

fs::path heal_file(const fs::path& file) { return with_suffix(file, ".heal"); }
fs::path heal_part(const fs::path& file) { return with_suffix(file, ".heal-part"); }
fs::path heal_image(const fs::path& file) { return with_suffix(file, ".heal-image"); }

// The last steps, under the lock, from wherever a kill stopped them: the
// damaged file (when still there) and its journal go aside, the whole fresh
// store takes the name. What moved aside, when anything did.
sqlite::Result<std::optional<fs::path>> put_in_place(const fs::path& file) {
    std::optional<fs::path> aside;
    if (present(file) || present(with_suffix(file, "-wal")) || present(with_suffix(file, "-shm"))) {
        auto moved = move_aside_with_journal(file);
        if (!moved)
            return std::unexpected(heal_error("could not move aside", file, moved.error()));
        aside = *moved;
    }
    if (auto ec = common::core::no_follow::rename_entry(heal_file(file), file))
        return std::unexpected(heal_error("could not put in place the healed", file, ec));
    return aside;
}

// Removes a fresh store whose building was stopped, with its rollback
// journal, and the image it was built from.
void remove_part(const fs::path& file) {
    (void)common::core::no_follow::remove_entry(heal_part(file));
    (void)common::core::no_follow::remove_entry(with_suffix(heal_part(file), "-journal"));
    (void)common::core::no_follow::remove_entry(heal_image(file));
}

// Builds the fresh store from what the damaged file still reads: from the
// image of its WAL's whole commits when it has any, else from the file.
sqlite::Result<std::optional<std::size_t>> build(const fs::path& file, sqlite::Connection& damaged,
                                                 const Salvage& salvage) {
    auto imaged = wal_file::write_image(file, heal_image(file));
    if (!imaged)
        return std::unexpected(heal_error("could not read the WAL of", file, imaged.error()));
    if (!*imaged)
        return salvage(damaged, file, heal_part(file));
    auto image = sqlite::Connection::open_read_only(heal_image(file));
    if (!image)
        return std::unexpected(image.error());
    return salvage(*image, heal_image(file), heal_part(file));
}

}  // namespace

bool holds_no_database(const sqlite::Error& e) {
    return e.kind == sqlite::Error::Kind::Sqlite && (e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT);
}

sqlite::Result<sqlite::Connection> open_or_replace(const fs::path& file, std::string_view store, const Opener& open) {
    auto db = open();
    if (db || !holds_no_database(db.error()))
        return db;
    move_aside_if_still_broken(file, store, open);
    return open();
}

sqlite::Result<void> check_whole(sqlite::Connection& db, const fs::path& file) {
    if (auto r = sqlite::quick_check(db); !r)
        return r;
    return wal_file::check(file);
}

bool heal_pending(const fs::path& file) { return present(heal_file(file)); }

sqlite::Error heal_stopped(const fs::path& file) {
    return sqlite::Error{sqlite::Error::Kind::Sqlite, SQLITE_CORRUPT,
                         "a heal of " + file.string() + " was stopped before it was put in place"};
}

sqlite::Result<common::core::lock::FileLock> opening(const fs::path& file) {
    auto lock = common::core::lock::FileLock::directory(file.parent_path(), OPEN_WAIT);
    if (!lock)
        return std::unexpected(sqlite::Error{sqlite::Error::Kind::Filesystem, lock.error().error,
                                             "could not open " + file.string() + ": " + lock.error().message()});
    return std::move(*lock);
}

sqlite::Result<bool> heal(const fs::path& file, std::string_view store, const Salvage& salvage) {
    auto lock = common::core::lock::FileLock::directory(file.parent_path(), LOCK_WAIT);
    if (!lock)
        return std::unexpected(heal_error("could not take the lock to heal", file));
    // A stopped heal's fresh store was built while no one could write into
    // the damaged file, and since then every writer finds it pending and
    // leaves the file alone: putting it in place loses nothing.
    const bool finishing = heal_pending(file);
    if (finishing) {
        auto aside = put_in_place(file);
        if (!aside)
            return std::unexpected(aside.error());
        if (*aside)
            note(SetAside{std::string(store), **aside, std::nullopt});
    }
    if (!present(file))
        return finishing;
    std::optional<std::size_t> saved;
    {
        auto damaged = sqlite::Connection::open(file);
        if (!damaged)
            return std::unexpected(damaged.error());
        // Its last connection closing must not fold or remove the journal it moves aside with.
        damaged->keep_journal_on_close();
        (void)damaged->exec("PRAGMA busy_timeout = " + std::to_string(LOCK_WAIT.count()));
        // Writers wait from before the look until the file has gone aside, so
        // what is read is all they wrote; a file that holds no database takes
        // no lock and needs none.
        auto hold = sqlite::Transaction::begin_immediate(*damaged);
        if (!hold && sqlite::is_busy(hold.error()))
            return std::unexpected(hold.error());
        if (auto whole = check_whole(*damaged, file); whole || !holds_no_database(whole.error()))
            return whole ? sqlite::Result<bool>(finishing) : std::unexpected(whole.error());
        remove_part(file);
        auto built = build(file, *damaged, salvage);
        (void)common::core::no_follow::remove_entry(heal_image(file));
        if (!built) {
            remove_part(file);
            return std::unexpected(built.error());
        }
        saved = *built;
        // Only a whole fresh store bears the name the next user finishes with.
        if (auto ec = common::core::no_follow::rename_entry(heal_part(file), heal_file(file))) {
            remove_part(file);
            return std::unexpected(heal_error("could not keep the healed", file, ec));
        }
        auto aside = put_in_place(file);
        if (!aside)
            return std::unexpected(aside.error());
        if (*aside)
            note(SetAside{std::string(store), **aside, saved});
    }
    return true;
}

std::vector<SetAside> take_set_aside() {
    std::lock_guard guard(g_mutex);
    return std::exchange(g_set_aside, {});
}

std::string set_aside_warning(const SetAside& s) {
    if (s.saved)
        return "WARNING: " + s.store + " was damaged; saved " + std::to_string(*s.saved) +
               " messages into a fresh one and moved the damaged file to " + s.moved_to.string();
    return "WARNING: " + s.store + " was not a database; moved it to " + s.moved_to.string() +
           " and started a fresh one";
}

}  // namespace common::msg::set_aside
