#pragma once
// Bookkeeping of a live agent's start: seal the previous sessions.log
// generation, wait for the new wrapper's session and write its boot row; the
// move of a log's content aside and the wrapper's pid file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "live/published_session.hpp"

namespace live::start {

inline constexpr int BOOT_WAIT_ATTEMPTS = 8;
inline constexpr std::chrono::milliseconds BOOT_WAIT_INTERVAL{250};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Called right after the wrapper was spawned; reads the new wrapper's session
// through `session` until it is published. Every failure is a warning.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const live::published_session::Reader& session);
// The same with the sleep between reads injected (tests).
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const live::published_session::Reader& session, const Sleeper& sleep);

// Copies `source` to `dest_dir/file_name` (creating the directory, replacing
// a file of that name) and only then empties the source, which keeps existing.
// Silent; does nothing for a missing, linked or non-regular source, a file
// name that is not one plain component, or a destination that is a symbolic
// link or lies behind one in the home tree.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name);

// <home>/status/.psyche-wrapper-<self_id>.pid; nullopt for an invalid id.
std::optional<std::filesystem::path> psyche_wrapper_pid_file(std::string_view self_id);

}  // namespace live::start
