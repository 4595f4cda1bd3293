#include "live/wrapper/drop_consume.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/msg/spool.hpp"
#include "common/tracked/stamp.hpp"
#include "live/drop_file.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/file_drop.hpp"

namespace live::wrapper::drop_consume {

namespace fs = std::filesystem;

namespace {

bool is_gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Consumer::Consumer(std::string self_id, std::string psyche_id, std::chrono::seconds pulse)
    : self_id_(std::move(self_id)),
      psyche_id_(std::move(psyche_id)),
      retry_{std::min(DROP_RETRY_FIRST, pulse), pulse} {}

arms::FileDropOutcome Consumer::hold(Runner& runner, std::string_view path, std::string_view line) {
    // Every poll announces it again while it stays: said once, and each
    // announcement pauses the loop, so polls never spin on it.
    if (held_.insert(std::string(path)).second)
        runner.log_line(line);
    runner.pause(DROP_DEFER_PAUSE);
    return arms::FileDropOutcome::Continue;
}

arms::FileDropOutcome Consumer::consume(Runner& runner, std::string_view kind, std::string_view path) {
    auto log = [&](const std::string& line) { runner.log_line(line); };
    const bool signoff = kind == "signoff";
    if (!signoff && kind != "commune") {
        log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return arms::FileDropOutcome::Continue;
    }
    // Anything else is never looked at, let alone read, fed to the model or deleted.
    const fs::path project = file_drop::drop_project_dir(self_id_);
    if (!file_drop::is_self_drop_path(path, project.string(), self_id_, kind))
        return hold(runner, path,
                    fmt::format("[FILE-DROP] refused kind={} path={}: not the drop file of {} in its working "
                                "directory {}",
                                kind, path, self_id_, project.string()));
    const fs::path file(path);
    if (is_gone(file)) {
        log(fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
        return arms::FileDropOutcome::Continue;
    }
    if (!common::core::files::is_own_regular_file(file))
        return hold(runner, path,
                    fmt::format("[FILE-DROP] read failed kind={} path={} err=not a regular file of ours; left alone",
                                kind, path));

    // A commune drop that failed waits out its back-off unless Self rewrote it.
    std::error_code stat_ec;
    const auto size = fs::file_size(file, stat_ec);
    const auto mtime = fs::last_write_time(file, stat_ec);
    const auto now = runner.wall_clock();
    if (!signoff && retained_commune_ && retained_commune_->path == path && retained_commune_->size == size &&
        retained_commune_->mtime == mtime) {
        // A clock set back never holds a drop longer than its wait.
        if (now < retained_commune_->due && retained_commune_->due - now <= retained_commune_->wait) {
            if (!std::exchange(retained_commune_->deferral_logged, true))
                log(fmt::format("[FILE-DROP] deferred kind={} path={}: next try in {}s", kind, path,
                                std::chrono::ceil<std::chrono::seconds>(retained_commune_->due - now).count()));
            runner.pause(DROP_DEFER_PAUSE);
            return arms::FileDropOutcome::Continue;
        }
    } else if (!signoff) {
        retry_.reset();
    }

    // Taken before it is read: what Self writes from now on makes a new drop.
    auto taken = live::drop_file::take(file);
    if (!taken && taken.error().gone()) {
        log(fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
        return arms::FileDropOutcome::Continue;
    }
    if (!taken && taken.error().left_alone())
        return hold(runner, path,
                    fmt::format("[FILE-DROP] could not take kind={} path={}: {}; left alone", kind, path,
                                taken.error().error.message()));
    held_.erase(std::string(path));
    if (!taken) {
        // Under a name no poll announces: kept for a person, never offered again.
        const char* why = taken.error().not_utf8 ? "not valid UTF-8" : "not a readable regular file of ours";
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; {}", kind, path, why,
                        taken.error().where()));
        return arms::FileDropOutcome::Continue;
    }
    const std::string& text = taken->text;

    // One time and one stamp for the drop, whatever its kind.
    const std::string timestamp = common::core::time::format_timestamp();
    const common::tracked::stamp::Stamp stamp = common::tracked::stamp::stamp();
    // The envelope goes straight to the run, never back into the loop, so a
    // signoff drop makes exactly one final run.
    std::int32_t exit_code;
    std::string envelope;
    if (signoff) {
        exit_code = runner.run_final(live::signoff::compose_init_signoff_payload(timestamp, stamp, text));
    } else {
        envelope = arms::compose_commune_payload(timestamp, stamp, text);
        exit_code = runner.run_commune(envelope);
    }

    if (exit_code == 0) {
        if (!signoff) {
            retained_commune_.reset();
            retry_.reset();
        }
        if (auto ec = live::drop_file::finish(*taken))
            log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
        else
            log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    } else if (signoff) {
        // The wrapper ends all the same. Back in place, the drop would end the
        // next wrapper at its first poll: it is kept under another name.
        auto aside = live::drop_file::set_aside(taken->taken, file, "failed");
        if (!aside)
            log(fmt::format("[FILE-DROP] retained kind={} path={} exit={}; moving it aside FAILED: {} (left as {})",
                            kind, path, exit_code, aside.error().message(), taken->taken.string()));
        else
            log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (moved aside to {})", kind, path,
                            exit_code, aside->string()));
    } else {
        retain(runner, *taken, envelope, exit_code);
    }
    return signoff ? arms::FileDropOutcome::BreakLoop : arms::FileDropOutcome::Continue;
}

void Consumer::retain(Runner& runner, const live::drop_file::Taken& taken, std::string_view envelope,
                      std::int32_t exit_code) {
    const fs::path& drop = taken.drop;
    const std::string path = drop.string();
    if (!live::drop_file::put_back(taken.taken, drop)) {
        runner.log_line(fmt::format("[FILE-DROP] retained kind=commune path={} exit={} (will retry on next consume)",
                                    path, exit_code));
        std::error_code ec;
        const auto size = fs::file_size(drop, ec);
        const auto mtime = fs::last_write_time(drop, ec);
        const auto wait = retry_.take();
        retained_commune_ = RetainedDrop{path, size, mtime, runner.wall_clock() + wait, wait, false};
        runner.log_line(fmt::format("[FILE-DROP] next try of kind=commune path={} in {}s", path, wait.count()));
        return;
    }
    // Self dropped again meanwhile: this one waits in the Psyche's spool, so
    // its poll hands it out ahead of the new drop.
    runner.log_line(
        fmt::format("[FILE-DROP] retained kind=commune path={} exit={}: {}", path, exit_code, queue(taken, envelope)));
}

std::string Consumer::queue(const live::drop_file::Taken& taken, std::string_view envelope) const {
    auto queued = common::msg::spool::spool_message(psyche_id_, "", envelope, common::core::kivery::kivery_dir(),
                                                    common::msg::protocol::Origin::Zor);
    if (!queued)
        return fmt::format("queueing it FAILED: {}; kept as {}", queued.error().what(), taken.taken.string());
    if (auto ec = live::drop_file::finish(taken))
        return fmt::format("queued in the Psyche's spool; removing {} FAILED: {}", taken.taken.string(),
                           ec.message());
    return "queued in the Psyche's spool";
}

void Consumer::recover(Runner& runner) {
    for (const auto& left : live::drop_file::leftovers(file_drop::drop_project_dir(self_id_), self_id_)) {
        const std::string what = fmt::format("[FILE-DROP] {} drop {} {}", left.kind, left.taken.string(),
                                             left.waiting ? "waits for its writer"
                                                          : "left taken by a process that is gone");
        if (left.kind == "signoff" && !left.waiting) {
            // Its wrapper was ending: it must not end this one.
            auto aside = live::drop_file::set_aside(left.taken, left.drop, "failed");
            runner.log_line(aside ? fmt::format("{}: moved aside to {}", what, aside->string())
                                  : fmt::format("{}: moving it aside FAILED: {}", what, aside.error().message()));
            continue;
        }
        // Back at its name, a fresh take waits for its writers as ever.
        if (!live::drop_file::put_back(left.taken, left.drop)) {
            runner.log_line(fmt::format("{}: back at {}", what, left.drop.string()));
            continue;
        }
        // Its name gets free once the new drop there is consumed.
        if (left.waiting)
            continue;
        // A new drop holds its name: once its writers closed, the old one goes
        // to the Psyche's spool.
        auto taken = live::drop_file::take_leftover(left);
        if (!taken) {
            const auto& missed = taken.error();
            runner.log_line(missed.left_alone() ? fmt::format("{}: could not take it: {}; left alone", what,
                                                              missed.error.message())
                                                : fmt::format("{}: unreadable; {}", what, missed.where()));
            continue;
        }
        const std::string envelope = arms::compose_commune_payload(common::core::time::format_timestamp(),
                                                                   common::tracked::stamp::stamp(), taken->text);
        runner.log_line(fmt::format("{}: {}", what, queue(*taken, envelope)));
    }
}

}  // namespace live::wrapper::drop_consume
