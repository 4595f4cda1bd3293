/*
 * Reads and writes the roster of agent identifiers kept as JSON under the working directory.
 * parse_roster turns text into an AgentIdsState; it accepts missing or mistyped fields and drops
 * entries whose id fails validation. read_roster adds the existence, UTF-8 and parse checks, and
 * read_from turns any failure into an empty state plus one line on standard error. render_roster
 * and write_to produce and store the version-2 form. bump_at ties them together: holding a lock on
 * the roster's directory, it reads, changes one entry and writes back, first moving a roster that
 * does not read aside.
 */
#include "live/agent_ids.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/time.hpp"
#include "common/core/json.hpp"

namespace live::agent_ids {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The shared validator's reason is dropped; only whether it returned a value counts.
bool valid_id(const std::string& id) { return common::core::id_validate::validate_id(id).has_value(); }

}  // namespace

fs::path global_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

// A failed stat or a non-positive time leaves secs at 0, the epoch. If iso_utc yields no text, the
// current time stands in.
std::string file_mtime_iso(const fs::path& path) {
    std::int64_t secs = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
        secs = st.st_mtim.tv_sec;
    if (auto text = common::core::time::iso_utc(secs))
        return *text;
    return common::core::time::now_iso_utc();
}

std::optional<AgentIdsState> parse_roster(std::string_view text, const std::string& fallback_time,
                                          std::string* error) {
    // Only text that is not strict JSON gives nullopt. Valid JSON of any other shape gives a
    // roster, possibly empty.
    auto parsed = common::core::json::parse_strict(text);
    if (!parsed) {
        if (error)
            *error = parsed.error();
        return std::nullopt;
    }
    const ordered_json& doc = *parsed;
    AgentIdsState st;
    // A version that is absent or out of range reads as 1, not the struct's default of 2.
    st.version = 1;
    if (!doc.is_object())
        return st;
    // Only an integer in 0..UINT32_MAX is taken, so -1 or 4294967296 leave 1. Reading it back as
    // int64 after either check holds, since it fits in 32 bits.
    if (auto it = doc.find("version"); it != doc.end() && it->is_number_integer() && !it->is_number_float()) {
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() <= UINT32_MAX
                                     : (it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= UINT32_MAX))
            st.version = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    if (auto it = doc.find("last_used"); it != doc.end() && it->is_string())
        st.last_used = it->get<std::string>();
    auto ids = doc.find("ids");
    if (ids == doc.end() || !ids->is_array())
        return st;
    // An element may be a bare string, which gets fallback_time, or an object with a non-empty
    // string id. Anything else, or an id failing valid_id, is skipped; the order of the rest is
    // kept.
    for (const auto& el : *ids) {
        AgentEntry entry;
        if (el.is_string()) {
            entry = {el.get<std::string>(), fallback_time};
        } else if (el.is_object()) {
            auto id = el.find("id");
            if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
                continue;
            entry.id = id->get<std::string>();
            auto la = el.find("last_active");
            bool has_time = la != el.end() && la->is_string() && !la->get_ref<const std::string&>().empty();
            // A missing, non-string or empty last_active also takes the fallback.
            entry.last_active = has_time ? la->get<std::string>() : fallback_time;
        } else {
            continue;
        }
        if (valid_id(entry.id))
            st.ids.push_back(std::move(entry));
    }
    return st;
}

namespace {

// The roster at `path`: nothing when there is none, the reason when it is
// there but does not read.
std::expected<std::optional<AgentIdsState>, std::string> read_roster(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link counts as present and is then read. A
    // status error reads as no roster.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return std::nullopt;
    auto text = common::core::files::read_file(path);
    if (!text)
        return std::unexpected(fmt::format("unreadable roster at {}: {}", path.string(), text.error().message()));
    // Checked before parsing, so bytes that are not UTF-8 get their own reason.
    if (!utf8::is_valid(text->begin(), text->end()))
        return std::unexpected(fmt::format("roster at {} is not UTF-8", path.string()));
    std::string error;
    // The file's modification time serves as last_active for entries that carry none.
    auto st = parse_roster(*text, file_mtime_iso(path), &error);
    if (!st)
        return std::unexpected(fmt::format("malformed JSON at {}: {}", path.string(), error));
    return st;
}

}  // namespace

// Only a roster that is present but does not read prints a line; an absent one gives the default,
// version 2, silently.
AgentIdsState read_from(const fs::path& path) {
    auto st = read_roster(path);
    if (!st) {
        std::cerr << fmt::format("[agent_ids] {} \u2014 treating as empty\n", st.error());
        return {};
    }
    return st->value_or(AgentIdsState{});
}

AgentIdsState read_global() { return read_from(global_path()); }

// Always writes version 2, whatever state.version holds, with ids in state order and last_used
// after them.
std::string render_roster(const AgentIdsState& state) {
    ordered_json doc = ordered_json::object();
    doc["version"] = 2;
    doc["ids"] = ordered_json::array();
    for (const auto& e : state.ids)
        doc["ids"].push_back(ordered_json{{"id", e.id}, {"last_active", e.last_active}});
    doc["last_used"] = state.last_used;
    // Invalid UTF-8 is written as U+FFFD rather than throwing.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::error_code> write_to(const fs::path& path, const AgentIdsState& state) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(ec);
    }
    return common::core::kivery::atomic_write_string(path, render_roster(state));
}

// The order matters: the lock is taken before the read, so the read, the change and the write see
// no other writer in between.
std::expected<void, BumpRefusal> bump_at(const fs::path& path, const std::string& id, BumpKind kind) {
    // An identifier the reader would drop is not worth a write.
    if (!valid_id(id))
        return {};
    // A bare file name uses ".", so the working directory itself is checked and locked.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // zor's writes in the user's project never go through a link.
    std::error_code ec;
    // A failed check counts as no link. A linked directory returns a refusal with failed left
    // false.
    if (fs::is_symlink(dir, ec))
        return std::unexpected(BumpRefusal{
            fmt::format("{} is a symbolic link; {} left alone", dir.string(), path.filename().string())});
    // An update that was meant and did not land.
    const auto not_updated = [&](const std::string& why) {
        return std::unexpected(BumpRefusal{fmt::format("{} not updated: {}", path.filename().string(), why), true});
    };
    if (path.has_parent_path()) {
        fs::create_directories(dir, ec);
        if (ec)
            return not_updated(fmt::format("could not make {}: {}", dir.string(), ec.message()));
    }
    // The file itself is replaced at each write: its directory carries the
    // lock. Written without it, a slower writer's older read would replace
    // this update.
    const auto lock = common::core::lock::FileLock::directory(dir, ROSTER_LOCK_PATIENCE);
    if (!lock)
        return not_updated(lock.error().timed_out()
                               ? fmt::format("another process held the lock of {} for {}s", dir.string(),
                                             ROSTER_LOCK_PATIENCE.count() / 1000)
                               : fmt::format("could not lock {}: {}", dir.string(), std::strerror(lock.error().error)));
    // Read only once the lock is held; a read taken earlier could be stale by the time of the
    // write.
    auto read = read_roster(path);
    if (!read) {
        // Its entries are kept for a person to recover, never overwritten.
        auto aside = common::core::files::move_aside_unreadable(path);
        if (!aside)
            return std::unexpected(BumpRefusal{
                fmt::format("{}; could not move it aside: {}; left alone", read.error(), aside.error().message()),
                true});
        std::cerr << fmt::format("WARNING: {}; moved it to {} and started a fresh one\n", read.error(),
                                 aside->string());
    }
    // When there is no roster, or one was just moved aside, the update starts from an empty
    // roster.
    AgentIdsState st = read ? read->value_or(AgentIdsState{}) : AgentIdsState{};
    std::string now = common::core::time::current_iso_utc();
    bool found = false;
    // Only the first matching entry is refreshed; any duplicates stay as they are.
    for (auto& e : st.ids) {
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    // A new id goes at the end. For example, bumping "c" on [a, b] gives [a, b, c], each with its
    // own time.
    if (!found)
        st.ids.push_back({id, now});
    // ReAttach, Commune and EchoCommune only refresh last_active.
    if (kind == BumpKind::Start || kind == BumpKind::Revive)
        st.last_used = id;
    st.version = 2;
    if (auto written = write_to(path, st); !written)
        return not_updated(fmt::format("could not write it in {}: {}", dir.string(), written.error().message()));
    return {};
}

// Always works on the roster at the path relative to the working directory.
std::expected<void, BumpRefusal> bump(const std::string& id, BumpKind kind) { return bump_at(global_path(), id, kind); }

}  // namespace live::agent_ids
