// Migration of the older flat layout (<id>.log, <id>.md, <id>-memformat.xml in
// the tracked root) into per-agent worktrees.
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include <sys/stat.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/time.hpp"
#include "common/core/json.hpp"
#include "common/core/records.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/migrate.hpp"
#include "common/tracked/store.hpp"

namespace fs = std::filesystem;
using common::core::json::Json;

namespace common::tracked::migrate {

using common::tracked::commit::commit_agent_payload_with_timeout;
using common::tracked::error::TrackedError;
using common::core::id_validate::validate_id_chars;
using common::tracked::store::CREATE_TIMEOUT;
using common::tracked::store::ensure_agent_worktree;

namespace {

// Lets a nested call of migrate_legacy on the same thread return 0 instead of migrating again;
// other threads keep their own flag.
thread_local bool t_migrating = false;

// Sets the flag for the scope of migrate_legacy and clears it on every return path, including the
// early ones.
struct ReentryGuard {
    ReentryGuard() { t_migrating = true; }
    ~ReentryGuard() { t_migrating = false; }
};

// Maps a legacy file suffix to the file name it takes inside the agent's worktree.
struct LegacyName {
    std::string_view suffix;
    std::string_view target;
};
// Listing order of the files of one agent; stems are cut by the first suffix
// that matches in stem order below.
constexpr LegacyName kFiles[] = {{".log", "daemon.log"}, {".md", "live_context.md"},
                                 {"-memformat.xml", "memformat.xml"}};
constexpr std::string_view kStemSuffixes[] = {"-memformat.xml", ".log", ".md"};

// The name must be longer than the suffix, so ".log" alone yields nothing. "abc.log" gives "abc",
// while "seed.md", and any stem that fails the id character check, give nothing.
std::optional<std::string> legacy_stem(const std::string& name) {
    for (auto suffix : kStemSuffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            std::string stem = name.substr(0, name.size() - suffix.size());
            if (stem == "seed" || stem == "agents" || stem == "projects" || !validate_id_chars(stem))
                return std::nullopt;
            return stem;
        }
    }
    return std::nullopt;
}

// Warnings go to stderr, one line each.
void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// symlink_status does not follow links, so a dangling link counts as existing here.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A copy made only from a regular file of our own, never through a link.
std::error_code copy_regular(const fs::path& from, const fs::path& to) {
    // Any read failure is reported as operation_not_permitted, whatever the real cause.
    auto data = common::core::files::read_own_regular_file(from);
    if (!data)
        return std::make_error_code(std::errc::operation_not_permitted);
    // An empty error_code means success, which is why callers test the result with if.
    auto w = common::core::kivery::atomic_write_string(to, *data);
    return w ? std::error_code{} : w.error();
}

}  // namespace

// Never overwrites: it returns false for an invalid id or when anything, even a link, already sits
// at the target.
bool synthesize_tracked_info(std::string_view agent_id) {
    if (!validate_id_chars(agent_id))
        return false;
    const fs::path target = common::core::kivery::tracked_agent_info_path(agent_id);
    if (exists_no_follow(target))
        return false;

    // The perch record is read only as a regular file of our own, never through a link.
    const fs::path perch = common::core::kivery::info_file(std::string(agent_id));
    // Defaults to now and is replaced by the perch file's modification time when that file is our
    // own regular file and its time converts.
    std::string start = common::core::time::now_iso_utc();
    Json record = Json::object();
    if (common::core::files::is_own_regular_file(perch)) {
        struct stat st{};
        if (::lstat(perch.c_str(), &st) == 0)
            if (auto mtime = common::core::time::iso_utc(st.st_mtime))
                start = *mtime;
        if (auto text = common::core::files::read_own_regular_file(perch))
            if (auto parsed = common::core::json::parse_strict(*text))
                record = std::move(*parsed);
    }

    common::core::records::TrackedAgentInfo info;
    info.agent_id = std::string(agent_id);
    info.last_started = start;
    info.last_machine_name = common::tracked::git::hostname();
    // One machine entry, this host, with the start time in both time fields.
    info.machine_history.push_back({info.last_machine_name, start, start});
    if (record.is_object()) {
        auto it = record.find("project_history");
        if (it != record.end() && it->is_array()) {
            for (const auto& el : *it) {
                if (el.is_string()) {
                    // Plain string entries become entries with an empty branch and the start time.
                    info.project_history.push_back({el.get<std::string>(), "", start, start});
                } else if (el.is_object()) {
                    Json entry = el;
                    // Older perch writers left the branch out; it reads as empty.
                    if (!entry.contains("branch"))
                        entry["branch"] = "";
                    // Object entries that still fail conversion are dropped without a warning.
                    if (auto e = common::core::records::project_history_entry_from_value(entry))
                        info.project_history.push_back(*e);
                }
            }
        }
    }
    // The first project entry gives last_project_name; an empty history leaves it unset.
    if (!info.project_history.empty())
        info.last_project_name = info.project_history.front().name;
    return common::core::kivery::atomic_write_string(target, common::core::records::to_json(info)).has_value();
}

// Returns how many agents were committed; 0 when the call is nested, when no legacy files exist,
// or when every agent failed.
TrackedResult<std::uint64_t> migrate_legacy(bool orphan_recovery) {
    if (t_migrating)
        return std::uint64_t{0};
    ReentryGuard guard;

    const fs::path root = common::core::kivery::tracked_root();
    auto entries = common::core::no_follow::list_dir(root);
    // Only a failure to list the root is returned as an error; each per-agent failure is warned
    // about and skipped.
    if (!entries)
        return std::unexpected(TrackedError::io(entries.error()));
    // The set merges the ids found under the three suffixes and visits them in sorted order.
    std::set<std::string> ids;
    for (const auto& entry : *entries) {
        using common::core::no_follow::Kind;
        // Links are kept here so that a linked legacy file reaches the warning below instead of
        // being ignored.
        if (entry.kind != Kind::File && entry.kind != Kind::Link)
            continue;
        const std::string& name = entry.name;
        if (!utf8::is_valid(name.begin(), name.end()))
            continue;
        if (auto stem = legacy_stem(name))
            ids.insert(*stem);
    }
    if (ids.empty())
        return std::uint64_t{0};

    std::uint64_t count = 0;
    for (const auto& id : ids) {
        std::vector<std::pair<fs::path, std::string>> present;
        for (const auto& f : kFiles) {
            const fs::path legacy = root / (id + std::string(f.suffix));
            std::error_code xec;
            // fs::exists follows links, so a dangling link is skipped silently, while a link to an
            // existing file is warned about as symlinked.
            if (!fs::exists(legacy, xec))  // a dangling link counts as absent
                continue;
            auto st = fs::symlink_status(legacy, xec);
            if (xec) {
                warn(fmt::format("WARNING: cannot stat legacy file {}: {}", legacy.string(), xec.message()));
            } else if (st.type() == fs::file_type::symlink) {
                warn(fmt::format("WARNING: skipping symlinked legacy file {}", legacy.string()));
            } else if (st.type() != fs::file_type::regular) {
                warn(fmt::format("WARNING: skipping non-regular legacy file {}", legacy.string()));
            } else {
                present.emplace_back(legacy, std::string(f.target));
            }
        }
        if (present.empty())
            continue;

        // Moved in and committed under the worktree's lock, as every write of it.
        auto lock = common::tracked::store::lock_worktree(common::tracked::store::TrailerScope::Agent, id);
        // A lock or worktree failure leaves this agent's legacy files in place for a later run.
        if (!lock) {
            warn(fmt::format("WARNING: cannot lock the worktree of {}: {} (skipping migration for this agent)", id,
                             lock.error().one_line()));
            continue;
        }
        auto wt = ensure_agent_worktree(id);
        if (!wt) {
            warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                             wt.error().one_line()));
            continue;
        }
        std::vector<std::string> staged;
        for (const auto& [legacy, target] : present) {
            const fs::path dest = *wt / target;
            // A non-empty result means the rename failed; the file is then copied and the original
            // removed.
            if (common::core::no_follow::rename_entry(legacy, dest)) {
                // A failed copy leaves the legacy file where it is and keeps it out of the commit.
                if (auto cec = copy_regular(legacy, dest)) {
                    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", legacy.string(),
                                     cec.message()));
                    continue;
                }
                // The copy is still staged even when the original cannot be removed.
                if (auto dec = common::core::no_follow::remove_entry(legacy))
                    warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", legacy.string(),
                                     dest.string(), dec.message()));
            }
            staged.push_back(target);
        }
        if (staged.empty())
            continue;
        // info.json is staged when it was just written or was already there.
        if (synthesize_tracked_info(id) || exists_no_follow(common::core::kivery::tracked_agent_info_path(id)))
            staged.emplace_back("info.json");
        const std::string subject = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                                orphan_recovery ? " (orphan recovery)" : "");
        // A failed commit is not counted, but the files already moved stay in the worktree.
        if (auto c = commit_agent_payload_with_timeout(id, staged, subject, CREATE_TIMEOUT); c) {
            ++count;
        } else {
            warn(fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
                             c.error().one_line()));
        }
    }
    // The summary line is printed only when at least one agent was committed.
    if (count > 0)
        warn(fmt::format("migrated {} agents to forked layout", count));
    return count;
}

}  // namespace common::tracked::migrate
