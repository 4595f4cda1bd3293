#include "live/wrapper/drop_consume.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/core/time.hpp"
#include "common/tracked/stamp.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/file_drop.hpp"

namespace live::wrapper::drop_consume {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> self_cwd(std::string_view self_id) {
    auto text = common::core::files::read_file(common::core::kivery::info_file(self_id));
    if (!text)
        return std::nullopt;
    auto info = common::core::records::parse_info_json(*text);
    return info ? info->cwd : std::nullopt;
}

bool is_gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Consumer::Consumer(std::string self_id, std::chrono::seconds pulse)
    : self_id_(std::move(self_id)), retry_{std::min(DROP_RETRY_FIRST, pulse), pulse} {}

arms::FileDropOutcome Consumer::consume(Runner& runner, std::string_view kind, std::string_view path) {
    auto log = [&](const std::string& line) { runner.log_line(line); };
    const bool signoff = kind == "signoff";
    if (!signoff && kind != "commune") {
        log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return arms::FileDropOutcome::Continue;
    }
    // Anything else is never looked at, let alone read, fed to the model or deleted.
    const auto cwd = self_cwd(self_id_);
    if (!cwd || !file_drop::is_self_drop_path(path, *cwd, self_id_, kind)) {
        log(fmt::format("[FILE-DROP] refused kind={} path={}: not the drop file of {} in its working directory",
                        kind, path, self_id_));
        return arms::FileDropOutcome::Continue;
    }
    const fs::path file(path);
    if (is_gone(file)) {
        log(fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
        return arms::FileDropOutcome::Continue;
    }
    auto text = common::core::files::read_own_regular_file(file);
    if (!text || !utf8::is_valid(text->begin(), text->end())) {
        const char* why = !text ? "not a readable regular file of ours" : "not valid UTF-8";
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, why));
        return arms::FileDropOutcome::Continue;
    }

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

    // One time and one stamp for the drop, whatever its kind.
    const std::string timestamp = common::core::time::format_timestamp();
    const common::tracked::stamp::Stamp stamp = common::tracked::stamp::stamp();
    // The envelope goes straight to the run, never back into the loop, so a
    // signoff drop makes exactly one final run.
    std::int32_t exit_code;
    if (signoff)
        exit_code = runner.run_final(live::signoff::compose_init_signoff_payload(timestamp, stamp, *text));
    else
        exit_code = runner.run_commune(arms::compose_commune_payload(timestamp, stamp, *text));

    if (!signoff && exit_code == 0) {
        retained_commune_.reset();
        retry_.reset();
    }
    if (exit_code == 0) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec)
            log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
        else
            log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    } else if (signoff) {
        // The wrapper ends all the same. Left in place, the drop would end the
        // next wrapper at its first poll: it is kept under another name.
        const std::string aside = fmt::format("{}.failed-{}", path, common::core::time::now_iso_utc());
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (ec)
            log(fmt::format("[FILE-DROP] retained kind={} path={} exit={}; moving it aside FAILED: {}", kind, path,
                            exit_code, ec.message()));
        else
            log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (moved aside to {})", kind, path,
                            exit_code, aside));
    } else {
        log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path,
                        exit_code));
        const auto wait = retry_.take();
        retained_commune_ = RetainedDrop{std::string(path), size, mtime, runner.wall_clock() + wait, wait, false};
        log(fmt::format("[FILE-DROP] next try of kind={} path={} in {}s", kind, path, wait.count()));
    }
    return signoff ? arms::FileDropOutcome::BreakLoop : arms::FileDropOutcome::Continue;
}

}  // namespace live::wrapper::drop_consume
