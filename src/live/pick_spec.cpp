/*
 * Builds the JSON spec a session turns into a question about which agent to launch, fork or
 * create. build_spec sends an explicit name to resolve_spec, which reports whether that identifier
 * is in the global roster, whether a perch of it is online, and which other repositories its
 * perches were started in. With no name, pick_spec_for_repo keeps only valid roster identifiers,
 * splits them into online and offline, and sorts each list. It then chooses prompt-new when none
 * is left, all-live when none is offline, auto for exactly one offline agent, and pick otherwise.
 * The three question kinds share question_spec's shape, with header "Agent" and at most
 * MAX_OPTIONS options.
 */
#include "live/pick_spec.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/core/refusal.hpp"
#include "live/agent_ids.hpp"

namespace live::pick_spec {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EM_DASH = "\u2014";

Json option(std::string label, std::string description) {
    return Json{{"label", std::move(label)}, {"description", std::move(description)}};
}

// Puts a newline between lines and none after the last, so an empty entry becomes a blank line:
// {"a", "", "b"} gives "a\n\nb".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return out;
}

// The AskUserQuestion kinds: kind, header, question, options[, body_addendum].
Json question_spec(std::string_view kind, std::string_view question, Json options,
                   const std::optional<std::string>& body_addendum) {
    Json spec = Json::object();
    spec["kind"] = std::string(kind);
    spec["header"] = "Agent";
    spec["question"] = std::string(question);
    spec["options"] = std::move(options);
    if (body_addendum)
        spec["body_addendum"] = *body_addendum;
    return spec;
}

// On any error, such as a missing path, this returns `p` unchanged, so comparisons fall back to
// the recorded spelling. Two spellings of one directory then compare unequal.
fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Final component of a recorded path, ignoring trailing separators; nullopt
// when there is none or it is not valid UTF-8.
std::optional<std::string> final_component(std::string path) {
    // Trailing slashes are stripped because filename() of "/u/proj/" is empty; "/u/proj//" gives
    // "proj". The size check keeps a lone "/", whose empty filename then yields nullopt.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name.begin(), name.end()))
        return std::nullopt;
    return name;
}

// Any read failure, a missing file included, becomes nullopt, so callers cannot tell an absent
// record from an unreadable one.
std::optional<common::core::records::InfoJson> read_perch_record(std::string_view id) {
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(id));
    if (!info)
        return std::nullopt;
    return std::move(*info);
}

}  // namespace

fs::path canonical_cwd() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return {};
    return canonical_or_same(cwd);
}

// Bytes that are not identifier characters are dropped rather than refused: "my repo.v2" gives
// "myrepov2", and a name with none left gives nullopt. The cut to 52 keeps the longest prefixed
// starter at 52 + 1 + 11 ("bug-handler") = 64 characters, the limit the prompt states.
std::optional<std::string> sanitize_repo_prefix(std::string_view name) {
    std::string out;
    for (char c : name)
        if (common::core::id_validate::is_id_char(c))
            out += c;
    if (out.empty())
        return std::nullopt;
    if (out.size() > MAX_PREFIX_LEN)
        out.resize(MAX_PREFIX_LEN);
    return out;
}

// Uses the raw working directory's last component, not the canonical one. A root directory (empty
// filename) or a name that is not UTF-8 gives no prefix.
std::optional<std::string> repo_prefix() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return std::nullopt;
    std::string name = cwd.filename().string();
    if (name.empty() || !utf8::is_valid(name.begin(), name.end()))
        return std::nullopt;
    return sanitize_repo_prefix(name);
}

// The options are the first MAX_OPTIONS starters in pool order, while the body lists all ten. With
// prefix "proj", the first option is "proj-bug-handler".
Json prompt_new_spec_with_prefix(const std::optional<std::string>& prefix) {
    auto starter_id = [&](const Starter& s) {
        return prefix ? fmt::format("{}-{}", *prefix, s.name) : std::string(s.name);
    };
    Json options = Json::array();
    for (size_t i = 0; i < MAX_OPTIONS; ++i)
        options.push_back(option(starter_id(STARTER_POOL[i]), std::string(STARTER_POOL[i].description)));
    std::vector<std::string> lines{
        "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.", "",
        "Full starter pool:"};
    for (const auto& s : STARTER_POOL)
        lines.push_back(fmt::format("- {} {} {}", starter_id(s), EM_DASH, s.description));
    lines.push_back("");
    // The doubled braces are fmt's escape and print as "{1,64}".
    lines.push_back(fmt::format("(Or type any other ID {} must match [A-Za-z0-9_-]{{1,64}}.)", EM_DASH));

    return question_spec("prompt-new", "No agents in this repo's history yet. Pick a starter or type your own.",
                         std::move(options), join_lines(lines));
}

Json prompt_new_spec() { return prompt_new_spec_with_prefix(repo_prefix()); }

// Only the first MAX_OPTIONS candidates become options, in the order given, and there is no body
// addendum, so further live agents are not listed.
Json all_live_spec(const std::vector<Candidate>& online, std::int64_t now, const fs::path& cwd) {
    Json options = Json::array();
    for (size_t i = 0; i < online.size() && i < MAX_OPTIONS; ++i) {
        const auto& c = online[i];
        // An invalid identifier, or a record that cannot be read or has no cwd, counts as "this
        // repo".
        std::string place = perch_in_this_repo(c.id, cwd) ? "this repo" : "other repo";
        options.push_back(option("Fork " + c.id,
                                 fmt::format("live ({}, {})", common::core::time::relative_time(c.last_active, now), place)));
    }
    return question_spec("all-live",
                         "All known agents in this repo are currently live. Fork one or type a fresh name in Other.",
                         std::move(options), std::nullopt);
}

Json auto_spec(std::string_view id) {
    Json spec = Json::object();
    spec["kind"] = "auto";
    spec["id"] = std::string(id);
    return spec;
}

// The options hold at most MAX_OPTIONS entries, but the body lists every offline candidate. Five
// offline agents give three options and five body lines.
Json pick_offline_spec(const std::vector<Candidate>& offline, std::int64_t now) {
    Json options = Json::array();
    std::vector<std::string> lines{"All known agents in this repo:"};
    for (size_t i = 0; i < offline.size(); ++i) {
        const auto& c = offline[i];
        std::string ago = common::core::time::relative_time(c.last_active, now);
        if (i < MAX_OPTIONS)
            options.push_back(option(c.id, ago));
        lines.push_back(fmt::format("- {} {} {}", c.id, EM_DASH, ago));
    }
    lines.push_back("");
    lines.push_back("(Or type a different name as 'Other'.)");
    return question_spec("pick", "Which agent to launch?", std::move(options), join_lines(lines));
}

// The newest time comes first. An unparsable time is 0 and sorts last, and equal times fall back
// to bytewise identifier order.
void sort_candidates(std::vector<Candidate>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        if (a.last_active != b.last_active)
            return a.last_active > b.last_active;
        return a.id < b.id;
    });
}

// An invalid identifier returns before any record path is built from it. Otherwise the record's
// cwd is canonicalized and compared with `cwd`, which callers pass already canonical.
bool perch_in_this_repo(std::string_view id, const fs::path& cwd) {
    if (!common::core::id_validate::validate_id(id))
        return true;
    auto info = read_perch_record(id);
    if (!info || !info->cwd)
        return true;
    return canonical_or_same(fs::path(*info->cwd)) == cwd;
}

Json pick_spec_for_repo() {
    auto roster = live::agent_ids::read_global();
    std::int64_t now = common::core::time::now_epoch_secs();
    fs::path cwd = canonical_cwd();
    std::vector<Candidate> online, offline;
    // Counts only valid identifiers, so a roster holding nothing but invalid ones leads to
    // prompt-new.
    size_t entries = 0;
    for (const auto& e : roster.ids) {
        // The roster may come from a cloned repository: an identifier that
        // could name a path never reaches a perch lookup or an auto launch.
        if (!common::core::id_validate::validate_id(e.id))
            continue;
        ++entries;
        Candidate c{e.id, common::core::time::iso_to_epoch(e.last_active)};
        (common::core::kivery::is_perch_online(e.id) ? online : offline).push_back(std::move(c));
    }
    sort_candidates(online);
    sort_candidates(offline);
    if (entries == 0)
        return prompt_new_spec();
    if (offline.empty())
        return all_live_spec(online, now, cwd);
    // A single offline agent is launched without a question, even when online agents also exist.
    if (offline.size() == 1)
        return auto_spec(offline.front().id);
    return pick_offline_spec(offline, now);
}

// The result always carries name, in_this_repo_history, live and other_repos. An invalid name adds
// "error" and returns before the roster or any perch is read.
Json resolve_spec(std::string_view name) {
    Json spec = Json::object();
    spec["kind"] = "resolve";
    if (!common::core::id_validate::validate_id(name)) {
        // Shown as every refusal shows what it was given: controls and bytes
        // that are no UTF-8 as "\xNN" (JSON has no room for the raw bytes).
        const std::string shown = common::core::refusal::one_line(name);
        spec["name"] = shown;
        spec["error"] = fmt::format("invalid id: {}", shown);
        spec["in_this_repo_history"] = false;
        spec["live"] = false;
        spec["other_repos"] = Json::array();
        return spec;
    }
    spec["name"] = std::string(name);
    auto roster = live::agent_ids::read_global();
    bool in_history = std::any_of(roster.ids.begin(), roster.ids.end(), [&](const auto& e) { return e.id == name; });
    bool live = false;
    std::vector<std::string> others;
    // Keeps the first-seen order and skips repeats, so two perches in one repository list it once.
    auto add_other = [&](std::string repo) {
        if (std::find(others.begin(), others.end(), repo) == others.end())
            others.push_back(std::move(repo));
    };
    fs::path cwd = canonical_cwd();
    // Only non-worker perches whose identifier equals `name` count, and one online perch is enough
    // to set live.
    for (const auto& [id, info] : common::core::kivery::enumerate_perches()) {
        if (common::core::kivery::is_worker_perch(id) || id != name)
            continue;
        if (common::core::kivery::is_perch_online(id))
            live = true;
        // A perch started in this directory adds nothing. Another directory is reported by its
        // final component, and silently omitted when that component is empty or not UTF-8. A perch
        // without a recorded cwd adds "<unknown>" only when the name is absent from the roster.
        if (info.cwd) {
            if (canonical_or_same(fs::path(*info.cwd)) != cwd)
                if (auto repo = final_component(*info.cwd))
                    add_other(std::move(*repo));
        } else if (!in_history) {
            add_other("<unknown>");
        }
    }
    spec["in_this_repo_history"] = in_history;
    spec["live"] = live;
    spec["other_repos"] = others;
    return spec;
}

Json build_spec(const std::optional<std::string>& name) {
    return name ? resolve_spec(*name) : pick_spec_for_repo();
}

}  // namespace live::pick_spec
