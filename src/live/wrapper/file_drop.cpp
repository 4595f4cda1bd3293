#include "live/wrapper/file_drop.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <utf8.h>

#include "common/files.hpp"
#include "common/git.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/wrapper.hpp"

namespace live::wrapper::file_drop {

namespace fs = std::filesystem;

std::optional<fs::path> self_drop_path(std::string_view self_cwd, std::string_view self_id, std::string_view kind) {
    const fs::path cwd(self_cwd);
    if (!cwd.is_absolute())
        return std::nullopt;
    return (cwd / ".claude" / fmt::format("{}-{}.md", self_id, kind)).lexically_normal();
}

bool is_self_drop_path(std::string_view path, std::string_view self_cwd, std::string_view self_id,
                       std::string_view kind) {
    const fs::path given(path);
    for (const auto& part : given)
        if (part == "..")
            return false;
    auto expected = self_drop_path(self_cwd, self_id, kind);
    return expected && given.lexically_normal() == *expected;
}

namespace {

std::optional<std::string> self_cwd(std::string_view self_id) {
    auto text = common::files::read_file(common::kivery::info_file(self_id));
    if (!text)
        return std::nullopt;
    auto info = common::types::parse_info_json(*text);
    return info ? info->cwd : std::nullopt;
}

bool is_gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

}  // namespace live::wrapper::file_drop

namespace fs = std::filesystem;
using live::wrapper::arms::FileDropOutcome;

FileDropOutcome live::wrapper::WrapperState::dispatch_drop(std::string_view kind, std::string_view path) {
    return process_file_drop(kind, path);
}

FileDropOutcome live::wrapper::WrapperState::process_file_drop(std::string_view kind, std::string_view path) {
    const bool signoff = kind == "signoff";
    if (!signoff && kind != "commune") {
        log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return FileDropOutcome::Continue;
    }
    // Anything else is never looked at, let alone read, fed to the model or deleted.
    const auto cwd = file_drop::self_cwd(self_id);
    if (!cwd || !file_drop::is_self_drop_path(path, *cwd, self_id, kind)) {
        log(fmt::format("[FILE-DROP] refused kind={} path={}: not the drop file of {} in its working directory",
                        kind, path, self_id));
        return FileDropOutcome::Continue;
    }
    const fs::path file(path);
    if (file_drop::is_gone(file)) {
        log(fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
        return FileDropOutcome::Continue;
    }
    auto text = common::files::read_own_regular_file(file);
    if (!text || !utf8::is_valid(text->begin(), text->end())) {
        const char* why = !text ? "not a readable regular file of ours" : "not valid UTF-8";
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, why));
        return FileDropOutcome::Continue;
    }

    // One time and one stamp for the drop, whatever its kind.
    const std::string timestamp = common::time::format_timestamp();
    const common::git::Stamp stamp = common::git::stamp();
    // The envelope goes straight to the run, never back into the loop, so a
    // signoff drop makes exactly one final run.
    std::int32_t exit_code;
    if (signoff)
        exit_code = final_session_with_exit(live::signoff::compose_init_signoff_payload(timestamp, stamp, *text));
    else
        exit_code = resume_session_with_exit(arms::compose_commune_payload(timestamp, stamp, *text)).exit_code;

    if (exit_code == 0) {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec)
            log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
        else
            log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    } else if (signoff) {
        // The wrapper ends all the same; the next context download finds the file.
        log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (kept for the next context download)", kind,
                        path, exit_code));
    } else {
        log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path,
                        exit_code));
    }
    return signoff ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

