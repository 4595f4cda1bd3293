/*
 * Reads and writes the JSON records of perches and tracked agents over nlohmann::json, and adds a
 * few process helpers. Text first goes through a SAX builder that records each key given twice
 * along with its path. Strict parsing stops at the first such key; the typed readers instead
 * collect them, and each object reader reports only duplicates of its own keys. The typed readers
 * walk the DOM with read_object, which reads each known key through a per-field callback, skips
 * unknown keys, and then checks the required ones. Errors come back as texts in one fixed wording,
 * and the to_json functions write compact JSON that leaves out unset optional fields.
 */
#include "common/core/types.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/time.hpp"

namespace common::core::types {

namespace {

// A key met twice inside the object found at `path` (keys and array indices
// from the root).
struct Duplicate {
    // The path holds object keys and array indices as decimal texts, from the root's first level
    // down; the root itself has no component.
    std::vector<std::string> path;
    std::string key;
};

// Builds a DOM like nlohmann's own parser does, but notices keys given twice.
// In strict mode the first duplicate stops the parse; otherwise duplicates are
// collected (the later value wins) so a typed reader can judge only its own keys.
class DomBuilder {
public:
    explicit DomBuilder(bool stop_on_duplicate) : stop_on_duplicate_(stop_on_duplicate) {}

    // Each SAX callback returns true to go on. Returning false ends the parse, with error_ telling
    // why.
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        // contains sees the keys already inserted into the current object, so the second
        // occurrence is caught. stack_ is not empty here, because a key only comes inside an
        // object.
        if (stack_.back()->contains(k)) {
            if (stop_on_duplicate_) {
                error_ = fmt::format("duplicate field `{}`", k);
                return false;
            }
            // The duplicate is recorded with the path of the object that holds it, and parsing
            // goes on. slot() then reuses the existing entry, so the later value overwrites the
            // first.
            duplicates_.push_back({path_, k});
        }
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The tag is removed only when the message starts with "[json." and has the closing "] ";
        // any other message is kept whole.
        std::string_view what = ex.what();
        // Drop the "[json.exception.parse_error.101] " tag.
        if (auto pos = what.find("] "); pos != std::string_view::npos && what.starts_with("[json."))
            what.remove_prefix(pos + 2);
        error_ = std::string(what);
        return false;
    }

    // parse_collecting reads these three fields once sax_parse has returned.
    Json root;
    std::string error_;
    std::vector<Duplicate> duplicates_;

private:
    // Where the next value goes; also the path component naming it.
    Json* slot(std::string& component) {
        // With no open container, the value is the whole document and goes to root.
        if (stack_.empty())
            return &root;
        Json* top = stack_.back();
        if (top->is_array()) {
            // For an array element, the path component is its index before the push, such as "2"
            // for the third element.
            component = std::to_string(top->size());
            top->push_back(nullptr);
            return &top->back();
        }
        component = key_;
        // For an object member, operator[] creates the entry named by the last key() call, or
        // reuses it for a duplicate key.
        return &(*top)[key_];
    }
    bool put(Json&& v) {
        std::string component;
        *slot(component) = std::move(v);
        return true;
    }
    bool open(Json&& container) {
        std::string component;
        // The outermost container gets no path component, so path_ is relative to the root and a
        // top-level duplicate has an empty path.
        bool nested = !stack_.empty();
        Json* target = slot(component);
        *target = std::move(container);
        if (nested)
            path_.push_back(component);
        // A container is modified only while it is on top of the stack, so the pointers beneath it
        // in stack_ stay valid until they are popped.
        stack_.push_back(target);
        return true;
    }
    bool close() {
        stack_.pop_back();
        // This mirrors open(): only nested containers pushed a path component, so only they pop
        // one.
        if (!stack_.empty())
            path_.pop_back();
        return true;
    }

    bool stop_on_duplicate_;
    // The open containers, innermost last; each pointer is into its parent or at root.
    std::vector<Json*> stack_;
    std::vector<std::string> path_;
    std::string key_;
};

struct Parsed {
    Json value;
    std::vector<Duplicate> duplicates;
};

std::expected<Parsed, std::string> parse_collecting(std::string_view text, bool stop_on_duplicate) {
    DomBuilder builder(stop_on_duplicate);
    bool ok = false;
    try {
        // The last argument makes the whole text one JSON value, so trailing content is a parse
        // error.
        ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    } catch (const std::exception& e) {
        // Any std::exception thrown during the parse becomes the error text.
        return std::unexpected(std::string(e.what()));
    }
    if (!ok)
        return std::unexpected(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
    return Parsed{std::move(builder.root), std::move(builder.duplicates_)};
}

// ---- typed reading ----

// How a value shows in an error text, e.g. `integer `5``.
std::string unexpected(const Json& v) {
    // The wording names the JSON type and shows a scalar's value, such as boolean `true` or
    // integer `5`. A string is shown quoted, through dump_compact.
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
        return fmt::format("string {}", dump_compact(v));
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// Duplicates of an object at `path`, limited to its own keys.
struct DupView {
    // A null pointer means there is no duplicate list, as for a DOM passed in directly, and find
    // then reports nothing.
    const std::vector<Duplicate>* all = nullptr;
    std::vector<std::string> path;

    DupView child(std::string component) const {
        DupView d{all, path};
        d.path.push_back(std::move(component));
        return d;
    }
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

std::expected<std::string, std::string> read_text(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// `read`, or nothing for a JSON null.
template <class T>
std::expected<std::optional<T>, std::string> read_opt(const Json& v, std::expected<T, std::string> (*read)(const Json&)) {
    // A JSON null gives an empty optional. An absent key never gets here, because read_object
    // calls the field reader only for keys that are present.
    if (v.is_null())
        return std::optional<T>{};
    auto t = read(v);
    if (!t)
        return std::unexpected(std::move(t.error()));
    return std::optional<T>(std::move(*t));
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v) { return read_opt(v, read_text); }

std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
    // The library stores non-negative integers as unsigned and negative ones as signed, so both
    // forms are checked. Any integer from 0 to 4294967295 passes.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // is_number_integer is also true for unsigned values, so those are excluded here; they were
    // handled above.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX))
            return static_cast<std::uint32_t>(n);
    }
    // An integer out of range is an invalid value; any other type is an invalid type. For example,
    // -1 gives "invalid value: integer `-1`, expected u32".
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: {}, expected u32", unexpected(v)));
    return std::unexpected(invalid_type(v, "u32"));
}

std::expected<std::optional<std::uint32_t>, std::string> read_opt_u32(const Json& v) { return read_opt(v, read_u32); }

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
    // Unsigned values above INT64_MAX are refused, and every signed value passes as is.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: {}, expected i64", unexpected(v)));
    return std::unexpected(invalid_type(v, "i64"));
}

std::expected<PidValue, std::string> read_pid(const Json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
        return PidValue::Numeric(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    // Zero is the only signed number accepted. Negative numbers, floats, booleans and other types
    // fall through to the variant error.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0)
        return PidValue::Numeric(0);  // "-0"
    // Any string at all becomes a marker.
    if (v.is_string())
        return PidValue::Marker(v.get<std::string>());
    return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

// A name's position in these arrays is its PerchState value: state_name indexes by it, and
// state_from_name casts it back.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};
constexpr std::array<std::string_view, 7> kStateDebug = {"Listener", "Capsule", "Live",   "Psyche",
                                                         "Spine",    "Touch",   "Working"};

std::expected<PerchState, std::string> read_state(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "enum PerchState"));
    auto name = v.get<std::string>();
    if (auto s = state_from_name(name))
        return *s;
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
    if (auto d = dups.find(own))
        return std::unexpected(std::move(*d));
    Record r;
    std::array<bool, N> seen{};
    // Keys not in `own` are skipped, so unknown fields are allowed. The field callback's first
    // error ends the read.
    for (const auto& [k, val] : v.items()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (k != own[i])
                continue;
            if (auto err = field(r, i, val))
                return std::unexpected(std::move(*err));
            seen[i] = true;
            // Each key matches at most one own name, so the scan stops after the first match.
            break;
        }
    }
    // Only the first `required` names are checked. The others may be missing and keep the Record's
    // default value.
    for (std::size_t i = 0; i < required; ++i)
        if (!seen[i])
            return std::unexpected(fmt::format("missing field `{}`", own[i]));
    return r;
}

template <typename T, typename R>
std::optional<std::string> assign(T& dst, std::expected<R, std::string>&& r) {
    // Returning the error text stops read_object; nullopt means the value was stored and reading
    // goes on.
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
    // Here all N fields are required, and members[i] lines up with own[i].
    return read_object<Record>(v, dups, name, own, N, [&](Record& r, std::size_t i, const Json& val) {
        return assign(r.*members[i], read_text(val));
    });
}

std::expected<ProjectHistoryEntry, std::string> read_project_entry(const Json& v, const DupView& dups) {
    using E = ProjectHistoryEntry;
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
    // The "project_history" component makes duplicates inside the list's entries be looked up
    // under that key.
    return read_list<ProjectHistoryEntry>(v, dups.child("project_history"), read_project_entry);
}

// Older perch keepers wrote entries without `branch`; in the perch record it reads as empty.
std::expected<ProjectHistoryEntry, std::string> read_perch_project_entry(const Json& v, const DupView& dups) {
    using E = ProjectHistoryEntry;
    // branch is placed last so that the required count of 3 covers only name, first_seen and
    // last_seen. members lines up with own by index.
    static constexpr std::array<std::string_view, 4> own = {"name", "first_seen", "last_seen", "branch"};
    static constexpr std::array<std::string E::*, 4> members = {&E::name, &E::first_seen, &E::last_seen, &E::branch};
    return read_object<E>(v, dups, "ProjectHistoryEntry", own, 3, [&](E& r, std::size_t i, const Json& val) {
        return assign(r.*members[i], read_text(val));
    });
}

std::expected<InfoJson, std::string> read_info(const Json& v, const DupView& dups) {
    // The first six names are required. The switch below goes by their indices, so the two lists
    // must keep the same order.
    static constexpr std::array<std::string_view, 11> own = {
        "zor_id",    "started",   "mode",     "pid", "session_id",     "state",
        "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};
    return read_object<InfoJson>(v, dups, "InfoJson", own, 6, [&](InfoJson& r, std::size_t i, const Json& val) {
        switch (i) {
        case 0: return assign(r.zor_id, read_text(val));
        case 1: return assign(r.started, read_text(val));
        case 2: return assign(r.mode, read_text(val));
        case 3: return assign(r.pid, read_pid(val));
        case 4: return assign(r.session_id, read_text(val));
        case 5: return assign(r.state, read_state(val));
        // Optional fields accept null or a value; a missing key leaves the default.
        case 6: return assign(r.parent_pid, read_opt_u32(val));
        case 7: return assign(r.parent_id, read_opt_text(val));
        case 8: return assign(r.agent_id, read_opt_text(val));
        case 9: return assign(r.cwd, read_opt_text(val));
        default:
            // Entries in a perch record may lack branch, so they use the perch entry reader rather
            // than read_project_entry.
            return assign(r.project_history, read_list<ProjectHistoryEntry>(val, dups.child("project_history"),
                                                                            read_perch_project_entry));
        }
    });
}

std::expected<TrackedAgentInfo, std::string> read_tracked(const Json& v, const DupView& dups) {
    // Only agent_id, last_started and last_machine_name are required; the histories may be missing
    // and stay empty.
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
            // read_projects adds the "project_history" component itself, so this call passes dups
            // unchanged.
            return assign(r.project_history, read_projects(val, dups));
        }
    });
}

template <typename T, typename Reader>
std::expected<T, std::string> read_text_as(std::string_view text, Reader reader) {
    // The parse is not strict: duplicates are collected and left for each object reader to judge
    // against its own keys.
    auto parsed = parse_collecting(text, false);
    if (!parsed)
        return std::unexpected(parsed.error());
    return reader(parsed->value, DupView{&parsed->duplicates, {}});
}

Json project_list(const std::vector<ProjectHistoryEntry>& list) {
    Json a = Json::array();
    for (const auto& e : list)
        a.push_back(to_value(e));
    return a;
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    auto parsed = parse_collecting(text, true);
    if (!parsed)
        return std::unexpected(parsed.error());
    return std::move(parsed->value);
}

std::expected<Json, std::string> parse_object_with(std::string_view text,
                                                   std::initializer_list<std::string_view> required) {
    auto doc = parse_json_strict(text);
    if (!doc)
        return doc;
    if (!doc->is_object())
        return std::unexpected(invalid_type(*doc, "a map"));
    // Only the presence of keys at the top level is checked; their types are left to the caller,
    // such as text_field.
    for (auto key : required)
        if (!doc->contains(key))
            return std::unexpected(fmt::format("missing field `{}`", key));
    return doc;
}

std::expected<std::string, std::string> text_field(const Json& value) { return read_text(value); }
std::expected<std::uint32_t, std::string> u32_field(const Json& value) { return read_u32(value); }
std::expected<std::int64_t, std::string> i64_field(const Json& value) { return read_i64(value); }

std::string dump_compact(const Json& value) {
    // The output is compact (indent -1) and not ASCII-escaped. Invalid UTF-8 in a string is
    // replaced with U+FFFD instead of making dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view state_name(PerchState s) {
    // Precondition: `s` is one of the seven enumerators, since it indexes the array directly.
    return kStateNames[static_cast<std::size_t>(s)];
}

std::string_view state_debug_name(PerchState s) {
    return kStateDebug[static_cast<std::size_t>(s)];
}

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
    // started is stamped at creation as format_timestamp's local text with its zone label.
    r.started = common::core::time::format_timestamp();
    r.mode = std::move(mode);
    r.pid = PidValue::Numeric(pid);
    r.session_id = std::move(session_id);
    r.state = state;
    r.parent_pid = parent_pid;
    r.cwd = std::move(cwd);
    return r;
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
    // The pid is written back in the form it holds, as a number or as a marker string.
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
    // An empty history is left out entirely, which read_info accepts because project_history is
    // optional there.
    if (!r.project_history.empty())
        o["project_history"] = project_list(r.project_history);
    return dump_compact(o);
}

std::string to_json(const TrackedAgentInfo& r) {
    Json o = Json::object();
    o["agent_id"] = r.agent_id;
    o["last_started"] = r.last_started;
    o["last_machine_name"] = r.last_machine_name;
    if (r.last_project_name)
        o["last_project_name"] = *r.last_project_name;
    // Both histories are always written here, even when empty, unlike the InfoJson writer.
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

std::expected<MachineHistoryEntry, std::string> parse_machine_history_entry(std::string_view text) {
    return read_text_as<MachineHistoryEntry>(text, read_machine_entry);
}

std::expected<ProjectHistoryEntry, std::string> parse_project_history_entry(std::string_view text) {
    return read_text_as<ProjectHistoryEntry>(text, read_project_entry);
}

std::expected<ProjectHistoryEntry, std::string> project_history_entry_from_value(const Json& value) {
    // A DOM passed in directly carries no duplicate list, so only type and missing-field errors
    // can arise.
    return read_project_entry(value, DupView{});
}

// ---- process helpers ----

bool name_starts_with_claude(std::string_view name) {
    constexpr std::string_view prefix = "claude";
    // This is a case-insensitive match of the first six bytes against the lower-case prefix. Names
    // shorter than the prefix fail before any indexing.
    if (name.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i])
            return false;
    return true;
}

bool is_process_alive(std::uint32_t pid) {
    return platform::process::probe_alive(pid);
}

std::optional<std::uint32_t> get_parent_pid() {
    // The ancestor search starts from this process's own pid, and each step reads a process entry
    // through the platform layer.
    return find_agent_ancestor(platform::process::current_pid(),
                               [](std::uint32_t pid) { return platform::process::read_entry(pid); });
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch) {
    auto info = read_info_json(perch / "info.json");
    // A marker pid, or an info.json that can't be read or parsed, gives nothing.
    return info ? info->pid.numeric() : std::nullopt;
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch) {
    auto info = read_info_json(perch / "info.json");
    return info ? info->parent_pid : std::nullopt;
}

void terminate_pid(std::uint32_t pid) {
    platform::process::kill_hard(pid);
}

}  // namespace common::core::types
