/*
 * Reads and writes the perch record and the tracked agent record as JSON. Text is parsed once, and
 * duplicate keys are noted with their object paths. A DupView follows the reader down into nested
 * objects, so each reader rejects repeats of its own keys only. read_object is the shared loop: it
 * checks shape and duplicates, hands each known key to a per-record callback indexed by the key's
 * place in `own`, and then checks the required keys. Writers build a generic value in field order
 * and dump it compact, leaving out absent optionals so the readers take them back as absent.
 */
#include "common/core/records.hpp"

#include <array>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/time.hpp"

namespace common::core::records {

namespace {

using json::Duplicate;
using json::dump_compact;
using json::invalid_type;
constexpr auto read_text = json::text_field;

// Duplicates of an object at `path`, limited to its own keys.
struct DupView {
    // Null means no duplicates are known (a value parsed elsewhere), and find then reports none.
    const std::vector<Duplicate>* all = nullptr;
    // Object keys and array indices from the root down to the object this view stands for; the
    // root's path is empty.
    std::vector<std::string> path;

    DupView child(std::string component) const {
        DupView d{all, path};
        d.path.push_back(std::move(component));
        return d;
    }
    // Only duplicates whose path is exactly this one and whose key is one of `own` count, so a
    // repeated unknown key, or a key repeated in a nested object, is left to that object's reader;
    // the first match in the list gives the message.
    template <std::size_t N>
    std::optional<std::string> find(const std::array<std::string_view, N>& own) const {
        if (!all)
            return std::nullopt;
        for (const auto& dup : *all)
            if (dup.path == path)
                for (auto k : own)
                    if (dup.key == k)
                        return fmt::format("duplicate field `{}`", k);
        return std::nullopt;
    }
};

// `read`, or nothing for a JSON null.
template <class T>
std::expected<std::optional<T>, std::string> read_opt(const Json& v, std::expected<T, std::string> (*read)(const Json&)) {
    // A null counts as absent, so `"parent_pid": null` reads like no key at all.
    if (v.is_null())
        return std::optional<T>{};
    auto t = read(v);
    if (!t)
        return std::unexpected(std::move(t.error()));
    return std::optional<T>(std::move(*t));
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v) { return read_opt(v, read_text); }

std::expected<std::optional<std::uint32_t>, std::string> read_opt_u32(const Json& v) { return read_opt(v, json::u32_field); }

// Accepts an unsigned number up to UINT32_MAX, a signed integer equal to zero, or any string as a
// marker; negative, fractional or larger numbers (4294967296, say) all get the one error message.
std::expected<PidValue, std::string> read_pid(const Json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
        return PidValue::Numeric(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    // A zero that parsed as signed still reads as pid 0; any other signed value falls through to
    // the error.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0)
        return PidValue::Numeric(0);  // "-0"
    if (v.is_string())
        return PidValue::Marker(v.get<std::string>());
    return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

// Indexed by the PerchState value in both directions (state_name, state_from_name), so its order
// must stay that of the enum's enumerators.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

std::expected<PerchState, std::string> read_state(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "enum PerchState"));
    auto name = v.get<std::string>();
    if (auto s = state_from_name(name))
        return *s;
    // The names in this message are written out by hand and must be kept in step with kStateNames.
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`",
        name));
}

// Reads the object `v` as a `Record` named `name` whose own keys are `own` (the
// first `required` of them required): shape and duplicates first, then each own
// key's value in text order through `field(record, index, value)`, then missing keys.
template <typename Record, std::size_t N, typename Field>
std::expected<Record, std::string> read_object(const Json& v, const DupView& dups, std::string_view name,
                                               const std::array<std::string_view, N>& own, std::size_t required,
                                               Field field) {
    if (!v.is_object())
        return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
    // Duplicates are checked before any value is read, so a repeated own key is reported even when
    // one of its values would also fail.
    if (auto d = dups.find(own))
        return std::unexpected(std::move(*d));
    Record r;
    std::array<bool, N> seen{};
    // Unknown keys match no entry of `own` and are skipped; the first failing value ends the read,
    // before any missing key is reported.
    for (const auto& [k, val] : v.items()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (k != own[i])
                continue;
            if (auto err = field(r, i, val))
                return std::unexpected(std::move(*err));
            seen[i] = true;
            break;
        }
    }
    // Only the first `required` entries of `own` are checked, so required keys must be listed
    // first; optional keys not seen keep the Record's defaults (empty string, empty list, absent).
    for (std::size_t i = 0; i < required; ++i)
        if (!seen[i])
            return std::unexpected(fmt::format("missing field `{}`", own[i]));
    return r;
}

// Turns a reader's result into the callback's form: the error text, or nothing after moving the
// value into `dst`.
template <typename T, typename R>
std::optional<std::string> assign(T& dst, std::expected<R, std::string>&& r) {
    if (!r)
        return std::move(r.error());
    dst = std::move(*r);
    return std::nullopt;
}

// Records whose fields are all required texts.
template <typename Record, std::size_t N>
std::expected<Record, std::string> read_text_record(const Json& v, const DupView& dups, std::string_view name,
                                                    const std::array<std::string_view, N>& own,
                                                    std::array<std::string Record::*, N> members) {
    // Every key is required here (`required` is N), and key i is stored in member i, so `own` and
    // `members` must pair up in order.
    return read_object<Record>(v, dups, name, own, N, [&](Record& r, std::size_t i, const Json& val) {
        return assign(r.*members[i], read_text(val));
    });
}

std::expected<ProjectHistoryEntry, std::string> read_project_entry(const Json& v, const DupView& dups) {
    using E = ProjectHistoryEntry;
    // Here `branch` is required, unlike in the perch record's entries.
    return read_text_record<E, 4>(v, dups, "ProjectHistoryEntry", {"name", "branch", "first_seen", "last_seen"},
                                  {&E::name, &E::branch, &E::first_seen, &E::last_seen});
}

std::expected<MachineHistoryEntry, std::string> read_machine_entry(const Json& v, const DupView& dups) {
    using E = MachineHistoryEntry;
    return read_text_record<E, 3>(v, dups, "MachineHistoryEntry", {"name", "first_seen", "last_seen"},
                                  {&E::name, &E::first_seen, &E::last_seen});
}

template <typename Entry, typename ReadOne>
std::expected<std::vector<Entry>, std::string> read_list(const Json& v, const DupView& dups, ReadOne read_one) {
    // An element that fails ends the read with its error; duplicates inside element i are looked
    // up under the path component "i", its decimal index.
    if (!v.is_array())
        return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<Entry> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto e = read_one(v[i], dups.child(std::to_string(i)));
        if (!e)
            return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

std::expected<std::vector<ProjectHistoryEntry>, std::string> read_projects(const Json& v, const DupView& dups) {
    // The child path is added here, so callers pass the view of the record that holds
    // `project_history`.
    return read_list<ProjectHistoryEntry>(v, dups.child("project_history"), read_project_entry);
}

// Older perch keepers wrote entries without `branch`; in the perch record it reads as empty.
std::expected<ProjectHistoryEntry, std::string> read_perch_project_entry(const Json& v, const DupView& dups) {
    using E = ProjectHistoryEntry;
    // `branch` comes last so that a `required` of 3 covers only the name and the two times; a
    // missing `branch` stays the empty string.
    static constexpr std::array<std::string_view, 4> own = {"name", "first_seen", "last_seen", "branch"};
    static constexpr std::array<std::string E::*, 4> members = {&E::name, &E::first_seen, &E::last_seen, &E::branch};
    return read_object<E>(v, dups, "ProjectHistoryEntry", own, 3, [&](E& r, std::size_t i, const Json& val) {
        return assign(r.*members[i], read_text(val));
    });
}

std::expected<InfoJson, std::string> read_info(const Json& v, const DupView& dups) {
    // The first six keys are required; parent_pid through cwd read null as absent, and
    // project_history (index 10) falls to the default case and stays empty when missing.
    static constexpr std::array<std::string_view, 12> own = {
        "zor_id",    "started",   "mode",     "pid", "session_id",      "state",
        "parent_pid", "parent_id", "agent_id", "cwd", "project_history", "started_utc"};
    return read_object<InfoJson>(v, dups, "InfoJson", own, 6, [&](InfoJson& r, std::size_t i, const Json& val) {
        switch (i) {
        case 0: return assign(r.zor_id, read_text(val));
        case 1: return assign(r.started, read_text(val));
        case 2: return assign(r.mode, read_text(val));
        case 3: return assign(r.pid, read_pid(val));
        case 4: return assign(r.session_id, read_text(val));
        case 5: return assign(r.state, read_state(val));
        case 6: return assign(r.parent_pid, read_opt_u32(val));
        case 7: return assign(r.parent_id, read_opt_text(val));
        case 8: return assign(r.agent_id, read_opt_text(val));
        case 9: return assign(r.cwd, read_opt_text(val));
        case 11:
            // Only a help to the guards: any other value is no instant.
            if (val.is_string())
                r.started_utc = val.get<std::string>();
            // Returning no error keeps a bad started_utc from rejecting the whole record.
            return std::optional<std::string>{};
        default:
            // Perch entries go through read_perch_project_entry, so their `branch` may be missing.
            return assign(r.project_history, read_list<ProjectHistoryEntry>(val, dups.child("project_history"),
                                                                            read_perch_project_entry));
        }
    });
}

std::expected<TrackedAgentInfo, std::string> read_tracked(const Json& v, const DupView& dups) {
    // Only agent_id, last_started and last_machine_name are required; either history list may be
    // missing and then reads empty.
    static constexpr std::array<std::string_view, 6> own = {"agent_id",          "last_started",
                                                            "last_machine_name", "last_project_name",
                                                            "machine_history",   "project_history"};
    return read_object<TrackedAgentInfo>(v, dups, "TrackedAgentInfo", own, 3,
                                         [&](TrackedAgentInfo& r, std::size_t i, const Json& val) {
        switch (i) {
        case 0: return assign(r.agent_id, read_text(val));
        case 1: return assign(r.last_started, read_text(val));
        case 2: return assign(r.last_machine_name, read_text(val));
        case 3: return assign(r.last_project_name, read_opt_text(val));
        case 4:
            return assign(r.machine_history,
                          read_list<MachineHistoryEntry>(val, dups.child("machine_history"), read_machine_entry));
        default:
            // read_projects adds the "project_history" path itself, so the record's own view is
            // passed.
            return assign(r.project_history, read_projects(val, dups));
        }
    });
}

template <typename T, typename Reader>
std::expected<T, std::string> read_text_as(std::string_view text, Reader reader) {
    // Duplicates are noted rather than rejected at parse time, so each reader decides by path
    // which repeated keys matter; a parse failure returns the parser's message.
    auto parsed = json::parse_noting_duplicates(text, false);
    if (!parsed)
        return std::unexpected(parsed.error());
    // The root view has an empty path and sees every noted duplicate.
    return reader(parsed->value, DupView{&parsed->duplicates, {}});
}

Json project_list(const std::vector<ProjectHistoryEntry>& list) {
    Json a = Json::array();
    for (const auto& e : list)
        a.push_back(to_value(e));
    return a;
}

}  // namespace

// Valid only for the seven enumerators, whose values index kStateNames.
std::string_view state_name(PerchState s) {
    return kStateNames[static_cast<std::size_t>(s)];
}

// Linear search of the seven names; the index found is the enum value.
std::optional<PerchState> state_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == name)
            return static_cast<PerchState>(i);
    return std::nullopt;
}

std::optional<std::uint32_t> PidValue::numeric() const {
    if (auto p = std::get_if<std::uint32_t>(&value))
        return *p;
    return std::nullopt;
}

InfoJson InfoJson::make(std::string id, std::string mode, std::uint32_t pid, std::string session_id,
                        PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson r;
    r.zor_id = std::move(id);
    // `started` and `started_utc` come from one clock reading so they name the same instant;
    // parent_id, agent_id and project_history keep their empty defaults.
    set_started(r, common::core::time::now_epoch_secs());
    r.mode = std::move(mode);
    r.pid = PidValue::Numeric(pid);
    r.session_id = std::move(session_id);
    r.state = state;
    r.parent_pid = parent_pid;
    r.cwd = std::move(cwd);
    return r;
}

void set_started(InfoJson& info, std::int64_t when) {
    // Both texts come from the same `when`, so started_span can take started_utc as the exact
    // instant.
    info.started = common::core::time::format_timestamp_at(static_cast<std::time_t>(when));
    info.started_utc = common::core::time::iso_utc(when);
}

void name_session_process(InfoJson& info, std::optional<std::uint32_t> parent, std::int64_t when) {
    // Replaces the record's earlier start, and sets parent_pid even to nullopt, which then drops
    // it from the written JSON.
    set_started(info, when);
    info.parent_pid = parent;
}

std::optional<time::TimeSpan> started_span(const InfoJson& info) {
    // When the `started` text gives a span and started_utc parses to an instant inside it, the
    // span narrows to that one instant; an instant outside the span is ignored and the text's span
    // returned. When the text does not read, a parsing started_utc alone gives the instant; when
    // neither reads, nothing.
    const auto text = time::timestamp_span(info.started);
    if (info.started_utc)
        if (auto at = time::parse_rfc3339(*info.started_utc);
            at && (!text || (*at >= text->earliest && *at <= text->latest)))
            return time::TimeSpan{*at, *at};
    return text;
}

Json to_value(const MachineHistoryEntry& e) {
    return Json{{"name", e.name}, {"first_seen", e.first_seen}, {"last_seen", e.last_seen}};
}

Json to_value(const ProjectHistoryEntry& e) {
    return Json{{"name", e.name}, {"branch", e.branch}, {"first_seen", e.first_seen}, {"last_seen", e.last_seen}};
}

std::string to_json(const InfoJson& r) {
    Json o = Json::object();
    o["zor_id"] = r.zor_id;
    o["started"] = r.started;
    o["mode"] = r.mode;
    // A PidValue holds exactly one of its two forms, so when numeric() is empty marker() points at
    // the string.
    if (auto n = r.pid.numeric())
        o["pid"] = *n;
    else
        o["pid"] = *r.pid.marker();
    o["session_id"] = r.session_id;
    o["state"] = state_name(r.state);
    if (r.parent_pid)
        o["parent_pid"] = *r.parent_pid;
    if (r.parent_id)
        o["parent_id"] = *r.parent_id;
    if (r.agent_id)
        o["agent_id"] = *r.agent_id;
    if (r.cwd)
        o["cwd"] = *r.cwd;
    // An empty history is left out; the reader takes a missing list as empty, so the record reads
    // back equal.
    if (!r.project_history.empty())
        o["project_history"] = project_list(r.project_history);
    if (r.started_utc)
        o["started_utc"] = *r.started_utc;
    return dump_compact(o);
}

std::string to_json(const TrackedAgentInfo& r) {
    Json o = Json::object();
    o["agent_id"] = r.agent_id;
    o["last_started"] = r.last_started;
    o["last_machine_name"] = r.last_machine_name;
    if (r.last_project_name)
        o["last_project_name"] = *r.last_project_name;
    Json machines = Json::array();
    for (const auto& e : r.machine_history)
        machines.push_back(to_value(e));
    o["machine_history"] = std::move(machines);
    o["project_history"] = project_list(r.project_history);
    return dump_compact(o);
}

std::string to_json(const MachineHistoryEntry& e) {
    return dump_compact(to_value(e));
}

std::string to_json(const ProjectHistoryEntry& e) {
    return dump_compact(to_value(e));
}

std::expected<InfoJson, std::string> parse_info_json(std::string_view text) {
    return read_text_as<InfoJson>(text, read_info);
}

std::expected<InfoJson, std::string> read_info_json(const std::filesystem::path& file) {
    auto text = common::core::files::read_file(file);
    if (!text)
        return std::unexpected(fmt::format("cannot read {}", file.string()));
    return parse_info_json(*text);
}

std::expected<TrackedAgentInfo, std::string> parse_tracked_agent_info(std::string_view text) {
    return read_text_as<TrackedAgentInfo>(text, read_tracked);
}

std::expected<ProjectHistoryEntry, std::string> project_history_entry_from_value(const Json& value) {
    // A view with no duplicate list checks none; `branch` is required here, as in the tracked
    // record.
    return read_project_entry(value, DupView{});
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch) {
    auto info = read_info_json(perch / "info.json");
    return info ? info->pid.numeric() : std::nullopt;
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch) {
    auto info = read_info_json(perch / "info.json");
    return info ? info->parent_pid : std::nullopt;
}

}  // namespace common::core::records
