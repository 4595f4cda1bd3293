/*
 * Keeps each agent's tracked record up to date and reads a summary of it back.
 * bump_tracked_agent_info checks the id and passes the current time and hostname to
 * bump_tracked_agent_info_at. That function locks the agent's worktree, reads the JSON record
 * leniently, changes fields according to the trigger, and rewrites the whole record atomically
 * only when a value differs. read_tracked_agent_info_or_fallback prefers the typed tracked record;
 * otherwise it builds a summary from the perch record. The helpers in the unnamed namespace turn a
 * missing or wrongly typed key into an empty value, so a malformed record falls back to defaults
 * instead of throwing.
 */
#include "common/tracked/info.hpp"

#include "common/core/files.hpp"
#include "common/core/history.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/core/json.hpp"
#include "common/core/records.hpp"
#include "common/tracked/store.hpp"

namespace fs = std::filesystem;
using common::core::json::Json;

namespace common::tracked::info {

using common::core::history::append_history_entry;
using common::core::history::append_project_history_entry;
using common::core::history::normalize_legacy_strings_to_objects;
using common::core::kivery::atomic_write_string;
using common::core::kivery::info_file;
using common::core::kivery::tracked_agent_info_path;

namespace {

// Empty when the key is absent or not a string, so the comparisons below treat a wrongly typed
// field as different and overwrite it.
std::string text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, or an empty array when the key is absent or not an array; a non-array history is
// therefore replaced, not extended.
Json list_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : Json::array();
}

// Starting shape when no record could be read; last_project_name stays null until a project
// trigger sets it.
Json fresh_record(const std::string& agent_id) {
    Json r = Json::object();
    r["agent_id"] = agent_id;
    r["last_started"] = "";
    r["last_machine_name"] = "";
    r["machine_history"] = Json::array();
    r["project_history"] = Json::array();
    r["last_project_name"] = nullptr;
    return r;
}

}  // namespace

bool bump_tracked_agent_info(const std::string& agent_id, const std::string& trigger,
                             const std::vector<std::string>& names, const std::optional<std::string>& branch) {
    // Refused before the clock or the hostname is read; the _at form repeats the check for its own
    // callers.
    if (!common::core::id_validate::validate_id_chars(agent_id))
        return false;
    return bump_tracked_agent_info_at(agent_id, trigger, names, branch, common::core::time::now_iso_utc(),
                                      common::tracked::git::hostname());
}

bool bump_tracked_agent_info_at(const std::string& agent_id, const std::string& trigger,
                                const std::vector<std::string>& names, const std::optional<std::string>& branch,
                                const std::string& now, const std::string& host) {
    if (!common::core::id_validate::validate_id_chars(agent_id))
        return false;
    const fs::path path = tracked_agent_info_path(agent_id);
    // The lock object lives until the function returns, so the read, change and write below all
    // happen under it; if it cannot be taken, nothing is written.
    auto lock = common::tracked::store::lock_worktree(common::tracked::store::TrailerScope::Agent, agent_id);
    if (!lock)
        return false;
    // Without git the record is still kept, in the plain folder; but not over
    // the files of a repair left unfinished.
    if (auto wt = common::tracked::store::ensure_agent_worktree(agent_id);
        !wt && wt.error().kind == common::tracked::error::TrackedErrorKind::RepairUnfinished)
        return false;
    if (common::core::kivery::refuse_linked_in_tree(path.parent_path()))
        return false;  // a linked worktree would take the record out of the tree

    // Read leniently: a record that only repeats a key keeps its other values.
    Json rec;
    // A missing file or a parse failure leaves rec null, and the record then starts fresh.
    if (auto text = common::core::files::read_file(path))
        if (auto parsed = common::core::json::parse_noting_duplicates(*text, false))
            rec = std::move(parsed->value);
    if (rec.is_null())
        rec = fresh_record(agent_id);
    // Valid JSON that is not an object, such as an array, is left untouched and reported as no
    // write.
    if (!rec.is_object())
        return false;

    bool changed = false;
    if (text_of(rec, "agent_id") != agent_id) {
        rec["agent_id"] = agent_id;
        changed = true;
    }
    // Only boot and migrate move the start time; pulse, commune and signoff leave it.
    if ((trigger == "boot" || trigger == "migrate") && text_of(rec, "last_started") != now) {
        rec["last_started"] = now;
        changed = true;
    }
    if (text_of(rec, "last_machine_name") != host) {
        rec["last_machine_name"] = host;
        changed = true;
    }
    {
        Json list = list_of(rec, "machine_history");
        // Compared with the copy so that an append that leaves the list as it was causes no write.
        const Json before = list;
        append_history_entry(list, host, std::nullopt, now);
        if (list != before) {
            rec["machine_history"] = std::move(list);
            changed = true;
        }
    }
    // Only these triggers touch projects. The first name becomes last_project_name, and every name
    // is appended in order with the same branch.
    const bool projects = trigger == "commune" || trigger == "signoff" || trigger == "migrate";
    if (projects && !names.empty()) {
        auto it = rec.find("last_project_name");
        if (it == rec.end() || !it->is_string() || it->get<std::string>() != names.front()) {
            rec["last_project_name"] = names.front();
            changed = true;
        }
        Json list = list_of(rec, "project_history");
        const Json before = list;
        // Normalizing runs before the appends and is compared against the copy taken first, so
        // normalizing legacy string entries counts as a change by itself.
        normalize_legacy_strings_to_objects(list, now);
        for (const auto& n : names)
            append_project_history_entry(list, n, branch, now);
        if (list != before) {
            rec["project_history"] = std::move(list);
            changed = true;
        }
    }
    // False both when nothing changed and, below, when the atomic write fails.
    if (!changed)
        return false;
    return atomic_write_string(path, common::core::json::dump_compact(rec)).has_value();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(const std::string& agent_id) {
    if (!common::core::id_validate::validate_id_chars(agent_id))
        return std::nullopt;
    // A typed record that exists but does not parse falls through to the perch record.
    if (auto text = common::core::files::read_file(tracked_agent_info_path(agent_id))) {
        if (auto info = common::core::records::parse_tracked_agent_info(*text))
            return TrackedAgentSummary{info->last_started, info->last_machine_name, info->last_project_name};
    }
    auto text = common::core::files::read_file(info_file(agent_id));
    if (!text)
        return std::nullopt;
    // Valid perch JSON that is not an object still yields a summary, with an empty start time and
    // the current host.
    auto perch = common::core::json::parse_strict(*text);
    if (!perch)
        return std::nullopt;
    TrackedAgentSummary s;
    s.last_started = perch->is_object() ? text_of(*perch, "started") : std::string();
    // The current machine, not any value stored in the perch record.
    s.last_machine_name = common::tracked::git::hostname();
    if (perch->is_object()) {
        Json list = list_of(*perch, "project_history");
        // Only the first entry is used, whether it is a plain string or an object's "name"; an
        // empty name leaves the project absent.
        if (!list.empty()) {
            const Json& first = list.front();
            std::string name;
            if (first.is_string())
                name = first.get<std::string>();
            else if (first.is_object())
                name = text_of(first, "name");
            if (!name.empty())
                s.last_project_name = name;
        }
    }
    return s;
}

}  // namespace common::tracked::info
