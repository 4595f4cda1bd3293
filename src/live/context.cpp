#include "live/context.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <utf8cpp/utf8.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/refusal.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/info.hpp"
#include "common/tracked/repo.hpp"
#include "common/tracked/stamp.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/text.hpp"
#include "live/pending_sections.hpp"

namespace live::context {

namespace fs = std::filesystem;

namespace {

// ---- text helpers -----------------------------------------------------------

std::string_view trim(std::string_view s) { return common::core::text::trim_ws(s); }

// Trailing white space only: trim_ws returns a view into `s`, so its end marks the cut.
std::string_view trim_end(std::string_view s) {
    std::string_view t = common::core::text::trim_ws(s);
    if (t.empty())
        return s.substr(0, 0);
    return s.substr(0, static_cast<size_t>(t.data() + t.size() - s.data()));
}

// ---- front matter -----------------------------------------------------------

constexpr std::string_view OPEN_FENCE = "---\n";
constexpr std::string_view CLOSE_FENCE = "\n---\n";
constexpr size_t MAX_BLOCK_LINES = 10;

struct Block {
    std::string_view lines;  // between the fences
    std::string_view body;   // after the closing fence
};

// Fences and the line count; nothing about the lines themselves.
std::optional<Block> find_block(std::string_view text) {
    if (!text.starts_with(OPEN_FENCE))
        return std::nullopt;
    std::string_view rest = text.substr(OPEN_FENCE.size());
    size_t close = rest.find(CLOSE_FENCE);
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view block = rest.substr(0, close);
    size_t lines = 1;
    for (char c : block)
        lines += c == '\n';
    if (lines > MAX_BLOCK_LINES)
        return std::nullopt;
    return Block{block, rest.substr(close + CLOSE_FENCE.size())};
}

bool valid_key(std::string_view key) {
    if (key.empty())
        return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return true;
}

// ---- drift directive ----------------------------------------------------------

constexpr std::string_view PULSE_LOG_PREFIX = "## Pulse Log (gen";

// Byte offset of the first line starting with the Pulse Log prefix.
std::optional<size_t> pulse_log_cut(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (text.substr(pos).starts_with(PULSE_LOG_PREFIX))
            return pos;
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return std::nullopt;
}

// ---- suppression ----------------------------------------------------------------

// ---- save / amend -----------------------------------------------------------------

std::atomic<bool> g_commit_warned{false};

// Worktree directory for a save or amendment; the tracked store's failure
// falls back to a plain directory so the memory is still written.
std::expected<fs::path, std::string> context_dir(std::string_view self_id) {
    auto wt = common::tracked::store::ensure_agent_worktree(self_id);
    if (wt)
        return *wt;
    if (wt.error().kind == common::tracked::error::TrackedErrorKind::InvalidId)
        return std::unexpected(common::core::refusal::invalid_id(self_id));
    // The folder holds a repair's files: the text goes nowhere near them.
    if (wt.error().kind == common::tracked::error::TrackedErrorKind::RepairUnfinished)
        return std::unexpected(wt.error().one_line() + " (nothing written)");
    fs::path dir = common::core::kivery::agent_worktree_path(self_id);
    if (common::core::kivery::refuse_linked_in_tree(dir))
        return std::unexpected(linked_worktree_refusal(self_id));
    if (std::error_code ec = common::core::kivery::make_private_dirs(dir))
        return std::unexpected("failed to create worktree dir: " + ec.message());
    warn_tracked_commit_failure(self_id, wt.error());
    return dir;
}

// Records the working directory's project on the agent's tracked record;
// true when the record was rewritten. `here` is the working directory's
// stamp: its branch serves unless it has none (no head commit yet), and a
// detached head ("HEAD") records no branch.
bool bump_record(std::string_view self_id, const char* trigger, const Stamp& here) {
    std::string branch;
    if (here.branch) {
        branch = *here.branch == "HEAD" ? "" : *here.branch;
    } else {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        branch = common::tracked::git::head_branch_or_empty(ec ? fs::path() : cwd);
    }
    return common::tracked::info::bump_tracked_agent_info(std::string(self_id), trigger,
                                                   common::tracked::repo::derive_current_repo_names(), branch);
}

// Why the commit of `files` did not land; nothing when it did, and when git
// is missing (the store is skipped then, with its one warning).
std::optional<std::string> commit_saved(std::string_view self_id, const fs::path& dir,
                                        const std::vector<std::string>& files, const std::string& subject,
                                        const Stamp& here) {
    auto r = common::tracked::commit::commit_agent_payload(self_id, files, subject, here);
    if (r)
        return std::nullopt;
    if (r.error().kind == common::tracked::error::TrackedErrorKind::GitUnavailable) {
        warn_tracked_commit_failure(self_id, r.error());
        return std::nullopt;
    }
    // The same text saved again leaves git nothing to commit: HEAD holds it.
    std::vector<std::string> status{"status", "--porcelain", "--"};
    status.insert(status.end(), files.begin(), files.end());
    if (auto st = common::tracked::git::git_in_dir(dir, status); st && st->empty())
        return std::nullopt;
    return r.error().one_line();
}

// ---- download -------------------------------------------------------------------------

std::string shown_path(const fs::path& p) { return common::core::escape::control_escape(p.string()); }

// A git killed in an earlier save (a kill, a crash, its time limit) leaves
// its index.lock, HEAD.lock or branch lock, on which every later commit of
// the tree fails. Under the worktree's lock no git of ours works in the tree,
// so one that no git works behind is a dead one's: it goes, and the save says so.
void clear_stale_git_locks(std::string_view self_id) {
    for (const auto& lock : common::tracked::git::remove_stale_locks(common::core::kivery::agent_worktree_path(self_id)))
        std::cerr << fmt::format("WARNING: removed stale {} at {} (no git works there: a git killed earlier left it)\n",
                                 shown_path(lock.filename()), shown_path(lock));
}

// A stored file of the context as the download reads it: no text and no
// warning when it does not exist; its text when it reads as UTF-8; else what
// can be shown of it, and a warning that names it and says why.
struct StoredFile {
    std::optional<std::string> text;
    std::optional<std::string> warning;
};

StoredFile read_stored(const fs::path& p) {
    auto data = common::core::files::read_file(p);
    if (!data) {
        if (data.error() == std::errc::no_such_file_or_directory)
            return {};
        return {std::nullopt,
                fmt::format("WARNING: {} can't be read: {}; it is left out", shown_path(p), data.error().message())};
    }
    if (auto fault = common::core::text::utf8_fault(*data))
        return {common::core::text::lossy_utf8(*data),
                fmt::format("WARNING: {} is not valid UTF-8 ({}); shown with each bad byte as U+FFFD", shown_path(p),
                            *fault)};
    return {std::move(*data), std::nullopt};
}

}  // namespace

// ============================================================================
// front matter

std::string unquote_yaml_value(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::string(value);
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
            out.push_back(inner[i + 1]);
            ++i;
        } else {
            out.push_back(inner[i]);
        }
    }
    return out;
}

std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text) {
    auto block = find_block(text);
    if (!block)
        return std::nullopt;
    std::optional<std::string> machine, project, branch, head_sha, head_subject;
    using common::core::text::CarriageReturn;
    for (std::string_view line : common::core::text::split_lines(block->lines, CarriageReturn::Keep)) {
        if (!line.empty()) {
            size_t sep = line.find(": ");
            if (sep == std::string_view::npos)
                return std::nullopt;
            std::string_view key = line.substr(0, sep);
            if (!valid_key(key))
                return std::nullopt;
            std::string value = unquote_yaml_value(line.substr(sep + 2));
            if (key == "machine")
                machine = std::move(value);
            else if (key == "project")
                project = std::move(value);
            else if (key == "branch")
                branch = std::move(value);
            else if (key == "head_sha")
                head_sha = std::move(value);
            else if (key == "head_subject")
                head_subject = std::move(value);
        }
    }
    if (!machine || !project)
        return std::nullopt;
    Stamp s;
    s.machine = std::move(*machine);
    s.project = std::move(*project);
    s.branch = std::move(branch);
    s.head_sha = std::move(head_sha);
    s.head_subject = std::move(head_subject);
    return s;
}

std::optional<Stamp> parse_yaml_frontmatter(const fs::path& path) {
    auto data = common::core::files::read_file(path);
    if (!data || !utf8::is_valid(data->begin(), data->end()))
        return std::nullopt;
    return parse_yaml_frontmatter_text(*data);
}

std::string_view strip_frontmatter(std::string_view text) {
    auto block = find_block(text);
    return block ? block->body : text;
}

// ============================================================================
// save and amendment

// Saves and amendments of one agent write live_context.md and commit it
// under the worktree's one lock, which its repair takes too: two saves at
// once would otherwise commit each other's text under their own labels, and
// a repair would move its files over a save's text.
std::expected<common::tracked::store::WorktreeLock, std::string> lock_context(std::string_view self_id) {
    auto lock = common::tracked::store::lock_worktree(common::tracked::store::TrailerScope::Agent, self_id);
    if (!lock) {
        if (lock.error().kind == common::tracked::error::TrackedErrorKind::InvalidId)
            return std::unexpected(common::core::refusal::invalid_id(self_id));
        return std::unexpected(fmt::format("failed to lock the context of {}: {} (nothing written)", self_id,
                                           lock.error().one_line()));
    }
    return std::move(*lock);
}

void warn_tracked_commit_failure(std::string_view self_id, const common::tracked::error::TrackedError& error) {
    if (g_commit_warned.exchange(true))
        return;
    std::cerr << "WARNING: tracked commit failed for " << self_id << ": " << error.one_line()
              << " (payload still on disk; further failures silenced)\n";
}

std::string linked_worktree_refusal(std::string_view self_id) {
    return fmt::format("LINKED_WORKTREE:{} (the agent's worktree is a symbolic link)", self_id);
}

std::string no_context_download_token(std::string_view self_id) {
    return std::string(NO_CONTEXT_PREFIX) + std::string(self_id) + " (no stored context)";
}

std::expected<ContextSaveOutcome, std::string> context_save_result(std::string_view self_id,
                                                                   std::string_view body) {
    std::string_view trimmed = trim(body);
    if (trimmed.empty())
        return std::unexpected("empty context body");
    if (auto bad = common::core::refusal::not_utf8("the context body", body))
        return std::unexpected(std::move(*bad));
    // One stamp serves the front matter, the record and the commit.
    const Stamp here = common::tracked::stamp::stamp();
    auto lock = lock_context(self_id);
    if (!lock)
        return std::unexpected(lock.error());
    clear_stale_git_locks(self_id);
    auto dir = context_dir(self_id);
    if (!dir)
        return std::unexpected(dir.error());
    std::string content = common::tracked::stamp::yaml_frontmatter(here);
    content.append(trimmed);
    content.push_back('\n');
    // Atomic: a failed write must not destroy the only copy of the memory.
    if (auto w = common::core::kivery::atomic_write_string(*dir / CONTEXT_FILE, content); !w)
        return std::unexpected("failed to write context file: " + w.error().message());

    bool record_changed = bump_record(self_id, "commune", here);
    std::vector<std::string> files{std::string(CONTEXT_FILE)};
    std::error_code ec;
    if (fs::exists(*dir / MEMFORMAT_FILE, ec))
        files.emplace_back(MEMFORMAT_FILE);
    if (record_changed)
        files.emplace_back("info.json");
    return ContextSaveOutcome{
        true, commit_saved(self_id, *dir, files,
                           common::tracked::text::compose_commit_subject("context-save", self_id, "live_context", trimmed),
                           here)};
}

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view message) {
    std::string_view trimmed = trim(message);
    if (trimmed.empty())
        return std::unexpected("empty amendment body");
    if (auto bad = common::core::refusal::not_utf8("the amendment", message))
        return std::unexpected(std::move(*bad));
    const Stamp here = common::tracked::stamp::stamp();
    auto lock = lock_context(self_id);
    if (!lock)
        return std::unexpected(lock.error());
    clear_stale_git_locks(self_id);
    auto dir = context_dir(self_id);
    if (!dir)
        return std::unexpected(dir.error());
    fs::path file = *dir / CONTEXT_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec))
        return std::unexpected(std::string(NO_CONTEXT_PREFIX) + std::string(self_id) +
                               " (nothing to amend \u2014 no stored context)");
    auto previous = common::core::files::read_file(file);
    if (!previous)
        return std::unexpected(
            fmt::format("failed to read context file {}: {}", shown_path(file), previous.error().message()));
    // A context that picked up a bad byte elsewhere (a hand edit) is still
    // the agent's memory: its bytes stay as they are, the amendment follows.
    std::optional<std::string> warning;
    if (auto fault = common::core::text::utf8_fault(*previous))
        warning = fmt::format("WARNING: {} is not valid UTF-8 ({}); its bytes are kept as they are",
                              shown_path(file), *fault);

    std::string content(trim_end(*previous));
    content += "\n\n## Post-Signoff Amendment (";
    content += common::core::time::now_local_rfc3339();
    content += ")\n";
    content += common::tracked::stamp::yaml_frontmatter(here);
    content.append(trimmed);
    content.push_back('\n');
    if (auto w = common::core::kivery::atomic_write_string(file, content); !w)
        return std::unexpected("failed to write amended context: " + w.error().message());

    // Only a stored amendment moves the cursor.
    common::core::kivery::write_last_commune_epoch_now(self_id);
    bool record_changed = bump_record(self_id, "signoff", here);
    std::vector<std::string> files{std::string(CONTEXT_FILE)};
    if (record_changed)
        files.emplace_back("info.json");
    return AmendSignoffOutcome{
        true,
        commit_saved(self_id, *dir, files,
                     common::tracked::text::compose_commit_subject("amend-signoff", self_id, "live_context", trimmed),
                     here),
        std::move(warning)};
}

// ============================================================================
// download payload

const std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";

std::string memformat_block(std::string_view memformat_text) {
    std::string out = "<memformat>\n";
    out.append(memformat_text);
    out += "</memformat>\n\n";
    return out;
}

bool project_drifted(const std::optional<Stamp>& stored, const Stamp& current) {
    if (!stored || stored->project != current.project)
        return false;
    // optional compare: present vs absent counts as moved
    return stored->branch != current.branch || stored->head_sha != current.head_sha ||
           stored->machine != current.machine;
}

std::string strip_pulse_log(std::string_view text) {
    auto cut = pulse_log_cut(text);
    if (!cut)
        return std::string(text);
    std::string out(trim_end(text.substr(0, *cut)));
    out.push_back('\n');
    return out;
}

std::optional<Download> download(std::string_view self_id) {
    if (!common::core::id_validate::validate_id_chars(self_id))
        return std::nullopt;
    fs::path dir = common::core::kivery::agent_worktree_path(self_id);
    std::string head;
    std::vector<std::string> warnings;
    bool produced = false;
    // A file that is there counts as stored even when it can't be shown.
    auto take = [&](StoredFile file) {
        if (file.warning) {
            warnings.push_back(std::move(*file.warning));
            produced = true;
        }
        return std::move(file.text);
    };

    if (auto mem = take(read_stored(dir / MEMFORMAT_FILE))) {
        head += memformat_block(*mem);
        produced = true;
    }
    auto context = take(read_stored(dir / CONTEXT_FILE));
    std::optional<Stamp> stored = context ? parse_yaml_frontmatter_text(*context) : std::nullopt;
    if (stored)
        head += "<psyche-stamp" + stored->event_attrs() + "/>\n";

    // Pending sections go ahead of a Pulse Log in the body, so that the
    // injection form, which drops the log, still shows them to the agent.
    std::string body;
    std::string body_tail;
    if (context) {
        std::string_view whole = strip_frontmatter(*context);
        auto cut = pulse_log_cut(whole);
        body = whole.substr(0, cut.value_or(whole.size()));
        if (cut)
            body_tail = std::string(whole.substr(*cut));
        produced = true;
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The stamp block ends with a line feed, so the sections join the body
    // alone as they would join the whole payload.
    if (!ec && live::pending_sections::append_pending_sections(body, cwd, self_id, warnings))
        produced = true;
    body += body_tail;
    // The stamp and the counts are git children; a download that gives
    // nothing back (a live perch without a context yet) needs none of them.
    if (!produced)
        return std::nullopt;

    // The upstream count needs nothing of the stamp: it runs beside it (a
    // thread when one can be had, else when asked for).
    auto unpulled_run = std::async(std::launch::async | std::launch::deferred,
                                   [] { return common::tracked::git::commits_unpulled(); });
    Stamp current = common::tracked::stamp::stamp();
    std::uint64_t since = 0;
    // Only a plain commit id reaches rev-list; anything else could be read as
    // an option. No commit lies between the head and itself: that count is
    // known without asking.
    if (stored && stored->head_sha && stored->head_sha != current.head_sha &&
        common::tracked::git::is_commit_id(*stored->head_sha))
        since = common::tracked::git::commits_since(*stored->head_sha).value_or(0);
    std::uint64_t unpulled = unpulled_run.get().value_or(0);
    std::string out = std::move(head);
    out += fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n", current.event_attrs(), since,
                       unpulled);
    if (project_drifted(stored, current) && !is_suppressed(self_id, current.project))
        out += DRIFT_DIRECTIVE;
    out += body;
    return Download{std::move(out), std::move(warnings)};
}

std::optional<Download> download_for_injection(std::string_view self_id) {
    auto d = download(self_id);
    if (!d)
        return d;
    d->payload = strip_pulse_log(d->payload);
    // The agent reads these lines, not a terminal: no colours.
    for (auto& warning : d->warnings)
        warning = live::pending_sections::without_colour(warning);
    return d;
}

std::optional<std::string> download_payload(std::string_view self_id) {
    auto d = download(self_id);
    if (!d)
        return std::nullopt;
    return std::move(d->payload);
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
    auto d = download_for_injection(self_id);
    if (!d)
        return std::nullopt;
    return std::move(d->payload);
}

// ============================================================================
// drift suppression

fs::path suppressions_dir() {
    fs::path dir = common::core::kivery::ver_ezud() / "suppressions";
    (void)common::core::kivery::make_private_dirs(dir);
    return dir;
}

std::optional<fs::path> suppression_marker_path(std::string_view self_id, std::string_view project) {
    if (!common::core::id_validate::only_id_chars(self_id) || !common::core::id_validate::only_id_chars(project))
        return std::nullopt;
    return suppressions_dir() / fmt::format("{}__{}.marker", self_id, project);
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
    auto path = suppression_marker_path(self_id, project);
    if (!path)
        return false;
    std::error_code ec;
    return fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
}

std::expected<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project) {
    if (!common::core::id_validate::validate_id(self_id))
        return std::unexpected(common::core::refusal::invalid_id(self_id));
    if (!common::core::id_validate::validate_id(project))
        return std::unexpected(common::core::refusal::invalid_id(project));
    fs::path dir = suppressions_dir();
    if (std::error_code ec = common::core::kivery::make_private_dirs(dir))
        return std::unexpected("failed to create suppression dir: " + ec.message());
    auto marker = suppression_marker_path(self_id, project);
    if (auto ec = common::core::files::write_private_file(*marker, "", common::core::files::WriteMode::Truncate))
        return std::unexpected("failed to write suppression marker: " + ec.message());
    return {};
}

}  // namespace live::context
