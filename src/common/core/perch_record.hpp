#pragma once
// The one lock of a perch record (info.json). Setups, the session hooks, the
// listener's close, live start, signoff, cleanup and doctor read and change
// one record from separate processes; each read-change-write of it, the read
// included, holds this lock, or a slower writer's older read would replace
// what another one just wrote.
//
// The lock file lies beside the perch directory, "<kivery>/<name>.lock", not
// inside it: it outlives a perch that is removed (a setup that makes the
// perch anew waits for the removal, then locks the same file), it is never
// made through a perch directory that is a link, and a soft stop or a copy
// of the perch never meets it. No identifier holds a dot, so it names no
// perch.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "common/core/lock.hpp"
#include "common/core/records.hpp"

namespace common::core::perch_record {

// Every holder keeps it for a read and a write: a wait this long means a
// holder that is stuck, and the waiter fails rather than write around it.
inline constexpr std::chrono::milliseconds LOCK_PATIENCE{5000};

/// The lock file of the perch directory `perch` (perch_dir(id)).
std::filesystem::path lock_path(const std::filesystem::path& perch);

/// Holds the lock of the perch at `perch`; a wait that runs out is a refusal.
lock::Held lock_perch(const std::filesystem::path& perch, lock::Patience patience = LOCK_PATIENCE);

/// Replaces `<perch>/info.json` whole with `info`, by a holder of its lock.
std::expected<void, std::error_code> write(const lock::FileLock& held, const std::filesystem::path& perch,
                                           const records::InfoJson& info);

enum class Changed { Written, Left, NoRecord };

/// Reads the record under the lock, lets `edit` change it (false: leave it as
/// it is) and writes it back whole. A record that is missing or does not read
/// is left alone (NoRecord). The error says why nothing was written: the lock
/// not had, or the write failed.
std::expected<Changed, std::string> change(const std::filesystem::path& perch,
                                           const std::function<bool(records::InfoJson&)>& edit);
/// As change(), by a holder of the lock who took it before (lock_perch).
std::expected<Changed, std::string> change(const lock::FileLock& held, const std::filesystem::path& perch,
                                           const std::function<bool(records::InfoJson&)>& edit);

/// Tests only: `pause` runs inside change() at each of these steps, to hold
/// a writer there while another one goes on.
enum class Step { BeforeLock, AfterRead };
void pause_for_testing(std::function<void(Step)> pause);

}  // namespace common::core::perch_record
