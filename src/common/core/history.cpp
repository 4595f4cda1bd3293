/*
 * Keeps history lists as JSON arrays of objects holding `name`, an optional `branch`, `first_seen`
 * and `last_seen`. Both appenders go through `upsert`, which uses `find_named` to find the first
 * object with the name and either refreshes it or appends a fresh entry from `new_entry`.
 * `normalize_legacy_strings_to_objects` rewrites bare-string elements into such objects and keeps
 * the order of the list.
 */
#include "common/core/history.hpp"

#include <set>

namespace common::core::history {

namespace {

// The result points into `list`, so a push onto the list invalidates it. `upsert` only pushes when
// the result is null.
nlohmann::ordered_json* find_named(nlohmann::ordered_json& list, const std::string& name) {
    if (!list.is_array())
        return nullptr;
    for (auto& el : list) {
        if (!el.is_object())
            continue;
        auto it = el.find("name");
        if (it != el.end() && it->is_string() && it->get_ref<const std::string&>() == name)
            return &el;
    }
    return nullptr;
}

// With no branch the key is left out entirely. Both timestamps start equal to `now`.
nlohmann::ordered_json new_entry(const std::string& name, const std::optional<std::string>& branch,
                                 const std::string& now) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["name"] = name;
    if (branch)
        e["branch"] = *branch;
    e["first_seen"] = now;
    e["last_seen"] = now;
    return e;
}

}  // namespace

namespace {

// `project`: entries always carry a branch ("" when none is given or stored).
bool upsert(nlohmann::ordered_json& list, const std::string& name, const std::optional<std::string>& branch,
            const std::string& now, bool project) {
    // A null or object in place of the list is discarded and replaced by an empty array.
    if (!list.is_array())
        list = nlohmann::ordered_json::array();
    auto* e = find_named(list, name);
    if (!e) {
        // For projects a missing branch becomes "", e.g. name "x" gives
        // {"name":"x","branch":"","first_seen":now,"last_seen":now}.
        list.push_back(new_entry(name, project ? std::optional<std::string>(branch.value_or("")) : branch, now));
        return true;
    }
    (*e)["last_seen"] = now;
    // `first_seen` is never touched here. A stored string branch survives a call without one.
    if (branch)
        (*e)["branch"] = *branch;
    else if (project && !(e->contains("branch") && (*e)["branch"].is_string()))
        (*e)["branch"] = "";
    return true;
}

}  // namespace

bool append_history_entry(nlohmann::ordered_json& list, const std::string& name,
                          const std::optional<std::string>& branch, const std::string& now) {
    return upsert(list, name, branch, now, false);
}

bool append_project_history_entry(nlohmann::ordered_json& list, const std::string& name,
                                  const std::optional<std::string>& branch, const std::string& now) {
    return upsert(list, name, branch, now, true);
}

void normalize_legacy_strings_to_objects(nlohmann::ordered_json& list, const std::string& now) {
    if (!list.is_array())
        return;
    // Object names are gathered before any string is looked at. A string is therefore dropped even
    // when the object naming it comes later in the list.
    std::set<std::string> seen;
    for (const auto& el : list) {
        if (!el.is_object())
            continue;
        auto it = el.find("name");
        if (it != el.end() && it->is_string())
            seen.insert(it->get<std::string>());
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& el : list) {
        if (!el.is_string()) {
            // Objects and any other non-string elements pass through unchanged, in their places.
            out.push_back(std::move(el));
            continue;
        }
        std::string s = el.get<std::string>();
        // A repeated string fails the insert, so ["a","a"] leaves one object.
        if (!seen.insert(s).second)
            continue;
        out.push_back(new_entry(s, std::string(), now));
    }
    list = std::move(out);
}

}  // namespace common::core::history
