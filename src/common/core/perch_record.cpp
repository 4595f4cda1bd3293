/*
 * Serialises each read-change-write of a perch record with a lock file beside the perch directory.
 * change() without a lock checks that the record exists, takes the lock and hands over to the
 * locked change(). That one rereads the record, lets the edit work on a copy and writes it back
 * only when it differs. The perch index hears of a locked change only when its summary moved, but
 * hears of every successful write().
 */
#include "common/core/perch_record.hpp"

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/perch_index.hpp"

namespace common::core::perch_record {

namespace fs = std::filesystem;

namespace {
// Empty unless pause_for_testing set it; change() calls it only when set.
std::function<void(Step)> g_pause;
}  // namespace

void pause_for_testing(std::function<void(Step)> pause) { g_pause = std::move(pause); }

fs::path lock_path(const fs::path& perch) {
    // For example, a perch at ".../kivery/p1" locks ".../kivery/p1.lock".
    return perch.parent_path() / (perch.filename().string() + ".lock");
}

lock::Held lock_perch(const fs::path& perch, lock::Patience patience) {
    return lock::FileLock::file(lock_path(perch), patience);
}

// The lock reference is never read; requiring it means the caller holds the lock. Every successful
// write notifies the index, whatever changed.
std::expected<void, std::error_code> write(const lock::FileLock&, const fs::path& perch,
                                           const records::InfoJson& info) {
    auto written = kivery::atomic_write_string(perch / "info.json", records::to_json(info));
    if (written)
        perch_index::note_record_written();
    return written;
}

std::expected<Changed, std::string> change(const fs::path& perch,
                                           const std::function<bool(records::InfoJson&)>& edit) {
    // No record, no lock file made for it: one that appears meanwhile is
    // as if the change had come a moment sooner.
    std::error_code ec;
    // symlink_status, so a dangling link still counts as a record and goes on to the lock.
    if (!fs::exists(fs::symlink_status(perch / "info.json", ec)))
        return Changed::NoRecord;
    if (g_pause)
        g_pause(Step::BeforeLock);
    auto held = lock_perch(perch);
    // A wait that runs out within the patience comes back as the lock error's message.
    if (!held)
        return std::unexpected(held.error().message());
    return change(*held, perch, edit);
}

std::expected<Changed, std::string> change(const lock::FileLock&, const fs::path& perch,
                                           const std::function<bool(records::InfoJson&)>& edit) {
    // Reread under the lock: a record removed or broken after the existence check gives NoRecord.
    auto info = records::read_info_json(perch / "info.json");
    if (!info)
        return Changed::NoRecord;
    const records::InfoJson before = *info;
    if (g_pause)
        g_pause(Step::AfterRead);
    // An edit that returns true but leaves the record equal is treated as Left, and nothing is
    // written.
    if (!edit(*info) || *info == before)
        return Changed::Left;
    auto written = kivery::atomic_write_string(perch / "info.json", records::to_json(*info));
    if (!written)
        return std::unexpected(fmt::format("could not write {}: {}", (perch / "info.json").string(),
                                           written.error().message()));
    // The index is told only of what it keeps.
    if (perch_index::Summary::of(before) != perch_index::Summary::of(*info))
        perch_index::note_record_written();
    return Changed::Written;
}

}  // namespace common::core::perch_record
