/*
 * Decides whether the agent should be told of a plugin version change and builds the message it
 * receives. The current version, taken from an override variable or the build, is compared with
 * the version stored in the last-seen sentinel file. When they differ, the changelog under
 * CLAUDE_PLUGIN_ROOT is parsed into entries keyed by its "## [X.Y.Z] - YYYY-MM-DD" headings, the
 * sections between the two versions are counted, their dates are looked up, and one of two
 * instruction templates is filled. version_prompt runs all of this under a file lock: it rewrites
 * the old version, delivers the block, and only then records the new version. run_version_remind
 * writes a chosen version into the sentinel.
 */
#include "zor/hooks/version_changelog.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "cli/build_info.hpp"
#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/text.hpp"
#include "common/core/json.hpp"
#include "common/msg/send.hpp"
#include "live/wrapper/classify.hpp"
#include "zor/hooks/io.hpp"
#include "cli/refuse.hpp"

namespace fs = std::filesystem;

namespace zor::hooks::version_changelog {

namespace {

// Stripped from the whole changelog text and again from each heading line, so a BOM on the first
// line never hides the "## [" prefix.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// {question}, {dates}, {old}, {new} are filled in once, so a value that looks
// like a placeholder stays as it is.
constexpr std::string_view RESOLVED_INSTRUCTIONS =
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this ZOZ plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"{question}\"{dates}.\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 section where {old} < version <= {new}, verbatim markdown. Preserve the original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / Reverted). OMIT any \"### BTS\" subsection entirely \u2014 those are behind-the-scenes notes the user does not want to see. If a version has only a \"### BTS\" subsection with no user-facing content, render the H2 header and date alone with a single line \"(no user-facing changes this release)\". Render in the order they appear in the file (newest first). Do not summarize, do not paraphrase the bullets you do show.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 highlight bullets across the H2 sections where {old} < version <= {new}. Draw ONLY from the \"### Added\", \"### Changed\", \"### Fixed\", \"### Removed\", \"### Deprecated\", \"### Security\", and \"### Reverted\" subsections. Do NOT draw from \"### BTS\" subsections \u2014 those are behind-the-scenes notes and must never appear in highlights. Pick the most impactful user-facing items across the range. Append exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";

// Never points the agent at the file it could not read.
constexpr std::string_view DEGRADED_INSTRUCTIONS =
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the ZOZ plugin update.\n"
    "\n"
    "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"ZOZ plugin updated v{old} \u2192 v{new}. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is not available right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";

// Long enough for a delivery's whole deadline: a holder past it is stuck.
constexpr std::chrono::seconds VERSION_LOCK_PATIENCE{10};

// The lock is a separate file named by adding ".lock" to the sentinel's full path, so the sentinel
// itself can be replaced by atomic_write_string while the lock is held.
fs::path sentinel_lock_path() { return common::core::kivery::last_seen_version_path().string() + ".lock"; }

// Applied to the override value, the plugin root, the sentinel text and the changelog text; any of
// them that fails is treated as absent.
bool valid_utf8(std::string_view s) { return utf8::is_valid(s.begin(), s.end()); }

std::string_view strip_bom(std::string_view s) { return s.starts_with(BOM) ? s.substr(BOM.size()) : s; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Without a changelog: the distance of the minor numbers within one major
// version, else 1 (the caller raises 0 to 1).
std::uint64_t estimated_steps(std::optional<SemverTriple> old_v, std::optional<SemverTriple> new_v) {
    // Example: 1.2.0 to 1.5.3 gives 3, and 1.5.0 to 1.5.4 gives 0, which the caller raises to 1. A
    // change of major version (1.9.0 to 2.0.0), a downgrade, or a version with no triple all give
    // 1.
    if (old_v && new_v && *new_v > *old_v && new_v->major == old_v->major && new_v->minor >= old_v->minor)
        return new_v->minor - old_v->minor;
    return 1;
}

// Takes the first entry with exactly that version. A version with no heading gives no date, and
// build_block_reason then leaves the dates line out.
std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries, SemverTriple version) {
    for (const auto& e : entries)
        if (e.version == version)
            return e.date;
    return std::nullopt;
}

}  // namespace

// The override wins only when it is set, non-empty and valid UTF-8. The result need not be plain
// semver; version_change_to_show then shows nothing for it.
std::string current_version() {
    if (auto v = common::core::kivery::process_env(std::string(OVERRIDE_ENV)); v && !v->empty() && valid_utf8(*v))
        return *v;
    return std::string(cli::build_info::VERSION);
}

bool is_plain_semver(std::string_view text) {
    int parts = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '.') {
            if (run == 0)
                return false;
            ++parts;
            run = 0;
        } else if (is_digit(c)) {
            ++run;
        } else {
            return false;
        }
    }
    return run > 0 && parts == 2;
}

// May give nothing even for plain text, for example when a number goes beyond 32 bits. Callers
// then use 0.0.0.
std::optional<SemverTriple> parse_semver_tuple(std::string_view text) {
    return common::core::version::parse_version(text);
}

// Every failure, including a missing file, text that is not strict JSON, a missing or non-string
// "version", or a value that is not plain semver, comes back as nothing. version_change_to_show
// treats that as a first run and overwrites the file.
std::optional<std::string> read_sentinel() {
    auto text = common::core::files::read_file(common::core::kivery::last_seen_version_path());
    if (!text || !valid_utf8(*text))
        return std::nullopt;
    auto json = common::core::json::parse_strict(*text);
    if (!json || !json->is_object())
        return std::nullopt;
    auto it = json->find("version");
    if (it == json->end() || !it->is_string())
        return std::nullopt;
    std::string version = it->get<std::string>();
    if (!is_plain_semver(version))
        return std::nullopt;
    return version;
}

// The file holds one JSON object, {"version":"..."}, written whole through kivery's atomic write.
// read_sentinel accepts the value back only if it is plain X.Y.Z.
std::expected<void, std::error_code> write_sentinel(std::string_view version) {
    return common::core::kivery::atomic_write_string(common::core::kivery::last_seen_version_path(),
                                               fmt::format("{{\"version\":\"{}\"}}", version));
}

// Accepts lines shaped like "## [1.4.0] - YYYY-MM-DD". The version must parse as a triple, and
// only trailing blanks may follow the date.
std::optional<std::pair<SemverTriple, std::string>> parse_h2(std::string_view line) {
    line = strip_bom(line);
    // Leading white space is kept (an indented heading is none), so the prefix
    // is checked first; trimming then only takes the trailing white space.
    constexpr std::string_view prefix = "## [";
    if (!line.starts_with(prefix))
        return std::nullopt;
    line = common::core::text::trim_ws(line);
    std::string_view rest = line.substr(prefix.size());
    auto close = rest.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    auto version = parse_semver_tuple(rest.substr(0, close));
    if (!version)
        return std::nullopt;
    rest = rest.substr(close + 1);
    constexpr std::string_view sep = " - ";
    if (!rest.starts_with(sep))
        return std::nullopt;
    std::string_view date = rest.substr(sep.size());
    // Only the shape of the date is checked: four digits, a dash, two digits, a dash, two digits.
    // Calendar validity is not checked, and any text after the date rejects the heading.
    if (date.size() != 10)
        return std::nullopt;
    for (std::size_t i = 0; i < date.size(); ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : !is_digit(date[i]))
            return std::nullopt;
    }
    return std::pair{*version, std::string(date)};
}

// Each entry's line number is the 1-based line of its heading. Its body is every line up to the
// next accepted heading, or to the end of the file, joined with '\n'. Text before the first
// heading belongs to no entry, and duplicate versions are kept as separate entries.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
    text = strip_bom(text);
    const std::vector<std::string_view> lines = common::core::text::split_lines(text);

    std::vector<ChangelogEntry> entries;
    std::vector<std::size_t> heading_index;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto h = parse_h2(lines[i])) {
            entries.push_back({h->first, std::move(h->second), {}, i + 1});
            heading_index.push_back(i);
        }
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        std::size_t end = k + 1 < entries.size() ? heading_index[k + 1] : lines.size();
        std::string body;
        for (std::size_t i = heading_index[k] + 1; i < end; ++i) {
            if (i > heading_index[k] + 1)
                body += '\n';
            body += lines[i];
        }
        entries[k].body = std::move(body);
    }
    return entries;
}

// The range excludes low and includes high, and the result is in ascending version order. The
// stable sort keeps file order among duplicate versions. Example: with sections 1.4.0, 1.3.1,
// 1.3.0 and 1.2.0, going from 1.2.0 to 1.4.0 gives three entries. A downgrade gives none.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries, SemverTriple low,
                                                    SemverTriple high) {
    std::vector<const ChangelogEntry*> out;
    for (const auto& e : entries)
        if (e.version > low && e.version <= high)
            out.push_back(&e);
    std::stable_sort(out.begin(), out.end(),
                     [](const ChangelogEntry* a, const ChangelogEntry* b) { return a->version < b->version; });
    return out;
}

// Gives a path only when the root is set, non-empty and valid UTF-8 and the candidate is a regular
// file. A stat error counts as absent.
std::optional<fs::path> changelog_path() {
    auto root = common::core::kivery::process_env("CLAUDE_PLUGIN_ROOT");
    if (!root || root->empty() || !valid_utf8(*root))
        return std::nullopt;
    fs::path candidate = fs::path(*root) / CHANGELOG_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec))
        return std::nullopt;
    return candidate;
}

std::optional<std::string> read_changelog() {
    auto path = changelog_path();
    if (!path)
        return std::nullopt;
    // A changelog is some KiB: a huge file would stall the turn it is read in.
    auto text = common::core::files::read_file(*path, zor::hooks::io::MAX_CLI_FILE_BYTES);
    // Only an oversized file is reported. Other read errors and invalid UTF-8 fall through
    // silently to the degraded instructions.
    if (!text && text.error() == std::errc::file_too_large)
        std::cerr << fmt::format("WARNING: {} is over {} bytes: changelog not read\n", path->string(),
                                 zor::hooks::io::MAX_CLI_FILE_BYTES);
    if (!text || !valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

// A single step uses the short question, and more steps add "(N versions)". The release dates
// appear only when both dates are known. The changelog_path tag holds the literal variable path
// when the changelog resolved, else NOT_RESOLVED, and the degraded template fills in only old and
// new.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool changelog_resolved) {
    const std::string od = old_date.value_or("");
    const std::string nd = new_date.value_or("");
    std::string instructions;
    if (changelog_resolved) {
        std::string question =
            step_count == 1
                ? fmt::format("ZOZ plugin updated v{} \u2192 v{}. Print changelog?", old_version, new_version)
                : fmt::format("ZOZ plugin updated v{} \u2192 v{} ({} versions). Print changelog?", old_version,
                              new_version, step_count);
        std::string dates =
            !od.empty() && !nd.empty() ? fmt::format(" (released {} \u2192 released {})", od, nd) : std::string();
        instructions = fmt::format(fmt::runtime(RESOLVED_INSTRUCTIONS), fmt::arg("question", question),
                                   fmt::arg("dates", dates), fmt::arg("old", old_version),
                                   fmt::arg("new", new_version));
    } else {
        instructions = fmt::format(fmt::runtime(DEGRADED_INSTRUCTIONS), fmt::arg("old", old_version),
                                   fmt::arg("new", new_version));
    }
    return fmt::format(
        "<zoz-version-changelog>\n"
        "  <old>{}</old>\n"
        "  <new>{}</new>\n"
        "  <old_date>{}</old_date>\n"
        "  <new_date>{}</new_date>\n"
        "  <step_count>{}</step_count>\n"
        "  <changelog_path>{}</changelog_path>\n"
        "  <instructions>\n"
        "{}\n"
        "  </instructions>\n"
        "</zoz-version-changelog>",
        old_version, new_version, od, nd, step_count,
        changelog_resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED", instructions);
}

// The checks run in this order: a missing or unreadable sentinel is overwritten with the current
// version and nothing is shown; equal versions show nothing; a current version that is not plain
// semver shows nothing and leaves the sentinel as it is.
std::optional<VersionChange> version_change_to_show() {
    const std::string current = current_version();
    auto old = read_sentinel();
    if (!old) {
        // First run, or a damaged sentinel: recorded silently.
        (void)write_sentinel(current);
        return std::nullopt;
    }
    if (*old == current || !is_plain_semver(current))
        return std::nullopt;

    // A plain version beyond 32 bits has no triple and counts as 0.0.0.
    auto old_triple = parse_semver_tuple(*old);
    auto new_triple = parse_semver_tuple(current);
    std::uint64_t steps = 1;
    std::optional<std::string> old_date, new_date;
    bool resolved = false;
    if (auto text = read_changelog()) {
        auto entries = parse_changelog(*text);
        // A missing triple becomes 0.0.0. The low end then takes in every section up to hi, and
        // date_of looks up 0.0.0.
        SemverTriple lo = old_triple.value_or(SemverTriple{});
        SemverTriple hi = new_triple.value_or(SemverTriple{});
        steps = sections_between(entries, lo, hi).size();
        old_date = date_of(entries, lo);
        new_date = date_of(entries, hi);
        resolved = true;
    } else {
        steps = estimated_steps(old_triple, new_triple);
    }
    steps = std::max<std::uint64_t>(steps, 1);

    std::string body = build_block_reason(*old, current, old_date, new_date, steps, resolved);
    // A body that read as an init-signoff envelope would end a receiving Psyche.
    if (live::wrapper::classify::is_init_signoff_envelope(body))
        return std::nullopt;
    return VersionChange{*old, current, std::move(body)};
}

// Returns false only when a block was delivered. Every other outcome returns true, including a
// busy lock, no change, a failed write or a failed delivery.
bool version_prompt(std::string_view target) {
    // One check at a time, from the sentinel's read to its move: two Stop
    // hooks at once tell the update once.
    auto lock = common::core::lock::FileLock::file(sentinel_lock_path(), VERSION_LOCK_PATIENCE);
    if (!lock)
        return true;  // the holder tells it, or a later check does
    auto change = version_change_to_show();
    if (!change)
        return true;
    // A sentinel that can't be written would bring the block at every check:
    // its old text is written again first, and only then is anything shown.
    if (!write_sentinel(change->old_version))
        return true;
    // The block is queued first and the sentinel moves after it: a check
    // killed in between shows the block again, never loses it.
    if (auto sent = common::msg::send::deliver_body(target, SENDER, change->block); !sent) {
        std::cerr << fmt::format("WARNING: version-change notice for {} not delivered: {}; kept for the next check\n",
                                 target, sent.error());
        return true;
    }
    // If this write fails, the sentinel still holds the old version, so the same block is built
    // and delivered again at the next check.
    if (auto moved = write_sentinel(change->new_version); !moved)
        std::cerr << fmt::format("WARNING: {} not written: {}; the version-change notice comes again\n",
                                 common::core::kivery::last_seen_version_path().string(), moved.error().message());
    return false;
}

// Refuses anything that is not plain X.Y.Z. Otherwise it writes that version into the sentinel, so
// a later check compares the current version against it, and returns 0 only when the write
// succeeds.
int run_version_remind(std::string_view old_version) {
    if (!is_plain_semver(old_version))
        return cli::refuse::refuse(fmt::format("error: {} must match X.Y.Z semver", old_version));
    if (auto r = write_sentinel(old_version); !r)
        return cli::refuse::refuse(fmt::format("error: write sentinel: {}", r.error().message()));
    return 0;
}

// Passes the command's old field to run_version_remind unchanged.
int run(const cli::commands::Commands::VersionRemind& args) { return run_version_remind(args.old); }

}  // namespace zor::hooks::version_changelog
