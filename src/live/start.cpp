/*
 * Handles bookkeeping after a Psyche wrapper is spawned. It seals and rotates the sessions log for
 * the Psyche's current generation, then polls the published-session reader until a uuid appears
 * and writes the "boot" row with it. Waiting goes through an injected Sleeper; the shorter
 * overload passes std::this_thread::sleep_for, so tests can poll without real delays. The file
 * also moves a log into a private directory and emptying the source in place, and names the
 * wrapper pid file in the status directory.
 */
#include "live/start.hpp"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/tracked/info.hpp"
#include "common/tracked/session.hpp"
#include "live/status.hpp"

namespace live::start {

namespace fs = std::filesystem;

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const live::published_session::Reader& session) {
    emit_boot_trigger_after_spawn(self_id, psyche_id, session,
                                  [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const live::published_session::Reader& session, const Sleeper& sleep) {
    // Both identifiers are checked before any log or status path is built from them; a failure
    // leaves only a warning.
    if (!common::core::id_validate::validate_id(self_id) || !common::core::id_validate::validate_id(psyche_id)) {
        std::cerr << fmt::format("WARNING: boot row skipped: invalid id {} / {}\n", self_id, psyche_id);
        return;
    }
    std::string id(self_id);
    // With no readable Psyche status the generation defaults to 1, so the seal still happens.
    std::uint32_t generation = 1;
    if (auto status = live::status::read_psyche_status(id))
        generation = status->generation;
    // The seal runs before the wait, and its failure does not stop the boot row from being
    // attempted.
    if (auto r = common::tracked::session::seal_and_rotate(id, generation); !r)
        std::cerr << fmt::format("WARNING: sessions log seal failed for {} gen {}: {} (continuing)\n", self_id,
                                 generation, r.error().one_line());

    // The reader is called up to BOOT_WAIT_ATTEMPTS times with one sleep between calls. For n
    // attempts that makes n − 1 sleeps, with no sleep after the last read.
    for (int attempt = 1;; ++attempt) {
        if (auto uuid = session(psyche_id)) {
            if (auto r = common::tracked::session::append_session_entry(id, *uuid, "boot"); !r)
                std::cerr << fmt::format("WARNING: sessions log boot append failed for {}: {} (continuing)\n",
                                         self_id, r.error().one_line());
            (void)common::tracked::info::bump_tracked_agent_info(id, "boot", {}, std::string());
            return;
        }
        if (attempt == BOOT_WAIT_ATTEMPTS) {
            std::cerr << fmt::format(
                "WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms; skipping boot row\n",
                self_id, BOOT_WAIT_ATTEMPTS * BOOT_WAIT_INTERVAL.count());
            return;
        }
        sleep(BOOT_WAIT_INTERVAL);
    }
}

// Each failed check returns without touching the source, so the log stays where it was.
void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
    // One plain name, so the copy stays in `dest_dir`.
    if (!common::core::no_follow::is_plain_name(file_name))
        return;
    if (!common::core::files::is_own_regular_file(source))
        return;
    (void)common::core::kivery::make_private_dirs(dest_dir);
    // A destination that is a link (or lies behind one) would take the log
    // out of the tree: the log stays where it is.
    if (!common::core::no_follow::Dir::open(dest_dir))
        return;
    // The source is truncated only after the copy succeeded, so a failed copy never loses log
    // content.
    if (!common::core::kivery::atomic_copy_file(source, dest_dir / file_name))
        return;
    // Emptied in place, not replaced: the log keeps its private mode.
    (void)common::core::files::write_private_file(source, "", common::core::files::WriteMode::Truncate);
}

std::optional<fs::path> psyche_wrapper_pid_file(std::string_view self_id) {
    // The identifier is validated before it becomes part of a file name inside status_dir().
    if (!common::core::id_validate::validate_id(self_id))
        return std::nullopt;
    return common::core::kivery::status_dir() / fmt::format(".psyche-wrapper-{}.pid", self_id);
}

}  // namespace live::start
