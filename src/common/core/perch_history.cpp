/*
 * Reads and updates the project_history array of a perch's info.json. Every path goes through
 * read_record, which takes only a valid identifier whose file parses strictly to a JSON object.
 * append_project_history holds the perch lock across its read and write, turns legacy string
 * entries into objects, adds each name, and rewrites the record only when the list differs. The
 * two queries take no lock and accept both entry shapes.
 */
#include "common/core/perch_history.hpp"

#include <algorithm>

#include "common/core/files.hpp"
#include "common/core/history.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/json.hpp"
#include "common/core/perch_record.hpp"

using common::core::json::Json;

namespace common::core::perch_history {

using common::core::history::append_project_history_entry;
using common::core::history::normalize_legacy_strings_to_objects;
using common::core::kivery::atomic_write_string;
using common::core::kivery::info_file;

namespace {

// Nothing for an invalid identifier, an unreadable file, text that fails strict parsing, or a
// top-level value other than an object, so callers may treat the result as an object.
std::optional<Json> read_record(const std::string& agent_id) {
    if (!common::core::id_validate::validate_id(agent_id))
        return std::nullopt;
    auto text = common::core::files::read_file(info_file(agent_id));
    if (!text)
        return std::nullopt;
    auto doc = common::core::json::parse_strict(*text);
    if (!doc || !doc->is_object())
        return std::nullopt;
    return std::move(*doc);
}

}  // namespace

bool append_project_history(const std::string& agent_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch, const std::string& now) {
    if (names.empty() || !common::core::id_validate::validate_id(agent_id))
        return false;
    std::error_code ec;
    // Checked before locking: a perch without a record is refused and no lock is taken for it.
    if (!std::filesystem::exists(info_file(agent_id), ec))
        return false;
    // Read and written under the perch's lock, as every change of the record.
    auto held = common::core::perch_record::lock_perch(common::core::kivery::perch_dir(agent_id));
    if (!held)
        return false;
    auto doc = read_record(agent_id);
    if (!doc)
        return false;
    auto it = doc->find("project_history");
    // A missing or non-array project_history starts as an empty array; a non-array value is
    // replaced once the list changes.
    Json list = it != doc->end() && it->is_array() ? *it : Json::array();
    // Copied before normalizing, so whatever normalizing or appending alters makes the list differ
    // and forces the write.
    const Json before = list;
    normalize_legacy_strings_to_objects(list, now);
    for (const auto& n : names)
        append_project_history_entry(list, n, branch, now);
    if (list == before)
        return false;
    (*doc)["project_history"] = std::move(list);
    // The whole record is rewritten compactly; true only when that write succeeds.
    return atomic_write_string(info_file(agent_id), common::core::json::dump_compact(*doc)).has_value();
}

bool perch_has_repo_history(const std::string& agent_id, const std::string& name) {
    auto doc = read_record(agent_id);
    if (!doc)
        return false;
    auto it = doc->find("project_history");
    if (it == doc->end() || !it->is_array())
        return false;
    // An element matches as a plain legacy string or as an object whose "name" is that string;
    // elements of any other shape are skipped.
    for (const auto& el : *it) {
        if (el.is_string() && el.get_ref<const std::string&>() == name)
            return true;
        if (el.is_object()) {
            auto n = el.find("name");
            if (n != el.end() && n->is_string() && n->get_ref<const std::string&>() == name)
                return true;
        }
    }
    return false;
}

bool perch_has_any_repo_history(const std::string& agent_id, const std::vector<std::string>& names) {
    // Stops at the first match, rereading the record for each name asked; an empty `names` gives
    // false.
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return perch_has_repo_history(agent_id, name); });
}

}  // namespace common::core::perch_history
