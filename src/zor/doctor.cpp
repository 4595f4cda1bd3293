/*
 * Builds the rows of `zor doctor`: each check returns DiagRow values and prints nothing, and run
 * gathers them, renders each as one line and writes them all to standard output at once. The
 * tracked-layout rows all come from one status snapshot taken by doctor_status, so what is
 * reported and which repairs are chosen reflect the store as read at the start of the check. With
 * fix, a check first reports what it found and then adds one row per action with its outcome, so
 * the finding and the result both show. Any FAIL row, from any check, makes the exit status 1.
 */
#include "zor/doctor.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "common/tracked/doctor.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/info.hpp"
#include "common/tracked/status.hpp"
#include "common/tracked/store.hpp"
#include "zor/doctor_runs.hpp"
#include "zor/doctor_spools.hpp"
#include "zor/doctor_stale.hpp"
#include "zor/doctor_temps.hpp"

namespace zor::doctor {

namespace {

constexpr std::string_view TRACKED = "tracked";

// Worked example: Dirty with count 3 reads "dirty (3 modified)", LocalOnly with count 2 reads "2
// local"; the trailing return covers a value outside the three cases.
std::string state_text(const common::tracked::status::WorktreeState& state) {
    switch (state.kind) {
    case common::tracked::status::WorktreeState::Kind::Clean: return "clean";
    case common::tracked::status::WorktreeState::Kind::Dirty: return fmt::format("dirty ({} modified)", state.count);
    case common::tracked::status::WorktreeState::Kind::LocalOnly: return fmt::format("{} local", state.count);
    }
    return "clean";
}

// Any scope other than Agent reads as "project".
std::string_view scope_word(common::tracked::status::WorktreeScope scope) {
    return scope == common::tracked::status::WorktreeScope::Agent ? "agent" : "project";
}

using common::tracked::status::StoreProblem;

// One sentence per problem kind, naming the path and, where git failed or answered nothing, its
// error text; a kind outside the switch yields just the path.
std::string problem_text(const StoreProblem& p) {
    switch (p.kind) {
    case StoreProblem::Kind::Linked:
        return fmt::format("{} is a symbolic link: the tracked store is not written through it (move it away)",
                           p.path);
    case StoreProblem::Kind::NotADirectory:
        return fmt::format("{} is not a directory: the tracked store can't be written until it is moved away", p.path);
    case StoreProblem::Kind::GitDidNotAnswer:
        return fmt::format("git did not answer ({}): the worktrees of {} were not checked", p.error, p.path);
    case StoreProblem::Kind::ListFailed:
        return fmt::format("could not list the worktrees of {}: {}", p.path, p.error);
    case StoreProblem::Kind::OrphanQueryFailed:
        return fmt::format("could not ask git for the orphan worktrees of {}: {}", p.path, p.error);
    }
    return p.path;
}

// Adds two indented PASS rows under an agent's worktree row: last start, machine and project ("-"
// when there is none), then the path of its info file. When no summary can be read, nothing is
// added and the agent row stands alone.
void add_agent_activity(std::vector<DiagRow>& rows, const std::string& id) {
    auto summary = common::tracked::info::read_tracked_agent_info_or_fallback(id);
    if (!summary)
        return;
    rows.push_back({std::string(TRACKED),
                    fmt::format("  last_started={}, last_machine={}, last_project={}", summary->last_started,
                                summary->last_machine_name, summary->last_project_name.value_or("-")),
                    DiagStatus::Pass});
    rows.push_back({std::string(TRACKED),
                    fmt::format("  path={}", common::core::kivery::tracked_agent_info_path(id).string()), DiagStatus::Pass});
}

}  // namespace

std::string_view debug_name(DiagStatus status) {
    switch (status) {
    case DiagStatus::Pass: return "Pass";
    case DiagStatus::Warn: return "Warn";
    case DiagStatus::Fail: return "Fail";
    }
    return "Pass";
}

// Each lock gets one WARN row. A lock where git_works_at reports a working git is only reported
// and never removed, even with fix; a stale one gets, with fix, a second row: PASS when removed,
// WARN when removal failed.
std::vector<DiagRow> check_git_locks(bool fix) {
    std::vector<DiagRow> rows;
    for (const auto& lock : common::tracked::doctor::git_locks()) {
        // Paths go through lossy_utf8 so a lock whose name is not valid UTF-8 still prints.
        const std::string path = common::core::text::lossy_utf8(lock.lock.string());
        const std::string name = common::core::text::lossy_utf8(lock.lock.filename().string());
        if (common::tracked::git::git_works_at(lock)) {
            rows.push_back({std::string(TRACKED), fmt::format("{} at {} (a git process works there)", name, path),
                            DiagStatus::Warn});
            continue;
        }
        rows.push_back({std::string(TRACKED), fmt::format("stale {} at {} (run --fix to remove)", name, path),
                        DiagStatus::Warn});
        if (!fix)
            continue;
        if (common::tracked::git::remove_stale_lock(lock))
            rows.push_back({std::string(TRACKED), fmt::format("removed stale {} at {}", name, path), DiagStatus::Pass});
        else
            rows.push_back({std::string(TRACKED), fmt::format("could not remove {} at {}", name, path),
                            DiagStatus::Warn});
    }
    return rows;
}

std::vector<DiagRow> check_tracked_layout(bool fix) {
    using common::tracked::status::WorktreeScope;
    const common::tracked::status::TrackedStatus status = common::tracked::doctor::doctor_status();
    // Without git nothing else is read, so the whole section is this single FAIL row and no fix is
    // tried.
    if (status.git_missing)
        return {{std::string(TRACKED), "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                 DiagStatus::Fail}};

    std::vector<DiagRow> rows;
    // What stands in the store's way, or went unchecked, comes first: the rest
    // of the section is only as good as what could be read.
    for (const auto& problem : status.problems)
        rows.push_back({std::string(TRACKED), problem_text(problem),
                        problem.kind == StoreProblem::Kind::OrphanQueryFailed ? DiagStatus::Warn : DiagStatus::Fail});
    // Reported only when no problem row was added, so an uninitialized seed alongside a problem
    // shows just the problem.
    if (!status.seed_initialized && status.problems.empty())
        rows.push_back({std::string(TRACKED), "not yet initialized (will auto-init on first commune/signoff)",
                        DiagStatus::Pass});

    const std::string seed = common::core::text::lossy_utf8(common::core::kivery::seed_path().string());
    for (const auto& wt : status.rows) {
        // The bare row stands for the seed itself: a PASS row, then, only when the empty tree of
        // its first commit is missing, a WARN and with fix one write attempt. Bare rows never get
        // a per-worktree row or agent activity.
        if (wt.scope == WorktreeScope::Bare) {
            rows.push_back({std::string(TRACKED), fmt::format("seed initialized at {}", seed), DiagStatus::Pass});
            if (!status.empty_tree_missing)
                continue;
            rows.push_back({std::string(TRACKED),
                            fmt::format("seed {} lacks the empty tree of its first commit: git fsck fails on it (run "
                                        "--fix to write it)",
                                        seed),
                            DiagStatus::Warn});
            if (!fix)
                continue;
            if (auto wrote = common::tracked::store::write_empty_tree(common::core::kivery::seed_path()))
                rows.push_back({std::string(TRACKED), fmt::format("wrote the empty tree into {}", seed), DiagStatus::Pass});
            else
                rows.push_back({std::string(TRACKED),
                                fmt::format("could not write the empty tree into {}: {}", seed, wrote.error().one_line()),
                                DiagStatus::Warn});
            continue;
        }
        bool dirty = wt.state.kind == common::tracked::status::WorktreeState::Kind::Dirty;
        // An unchecked worktree shows why in place of its state; it and a dirty one are WARN,
        // while clean and local-only ones stay PASS.
        std::string state = wt.unchecked.empty() ? state_text(wt.state) : fmt::format("not checked ({})", wt.unchecked);
        // Example: agent worktree "x" on branch "main", clean, gives name "tracked:agent:x" and
        // detail "x → main → clean".
        rows.push_back({fmt::format("tracked:{}:{}", scope_word(wt.scope), wt.name),
                        fmt::format("{} \u2192 {} \u2192 {}", wt.name, wt.branch, state),
                        dirty || !wt.unchecked.empty() ? DiagStatus::Warn : DiagStatus::Pass});
        if (wt.scope == WorktreeScope::Agent)
            add_agent_activity(rows, wt.name);
    }
    // When files_at is set, every place the files are kept is listed, joined by " and "; otherwise
    // the single kept path is shown.
    for (const auto& u : status.unfinished)
        rows.push_back({fmt::format("tracked:{}:{}", scope_word(u.scope), u.name),
                        fmt::format("a repair of {} was left unfinished: the folder's files are kept at {} (run --fix "
                                    "to finish it)",
                                    u.path, u.files_at.empty() ? u.kept : fmt::format("{}", fmt::join(u.files_at, " and "))),
                        DiagStatus::Warn});
    for (const auto& k : status.kept_aside)
        rows.push_back({fmt::format("tracked:{}:{}", scope_word(k.scope), k.name),
                        fmt::format("paths git refused to add when {} was repaired are kept at {}, out of the worktree "
                                    "(move what is needed back under another name)",
                                    k.path, k.kept),
                        DiagStatus::Warn});
    for (const auto& b : status.broken)
        rows.push_back({fmt::format("tracked:{}:{}", scope_word(b.scope), b.name),
                        fmt::format("{} is not a worktree of {}: {} (run --fix to repair)", b.path, b.branch, b.reason),
                        DiagStatus::Warn});
    for (const auto& orphan : status.orphans)
        rows.push_back({std::string(TRACKED),
                        fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan),
                        DiagStatus::Warn});

    // One prune clears every orphan at once, bounded by the probe timeout; the PASS row counts the
    // orphans found in the snapshot, not what git reports it pruned.
    if (fix && !status.orphans.empty()) {
        auto pruned = common::tracked::git::run_git({"-C", seed, "worktree", "prune", "--expire=now"}, std::nullopt,
                                           common::tracked::git::PROBE_TIMEOUT);
        if (pruned)
            rows.push_back({std::string(TRACKED), fmt::format("pruned {} orphan worktree(s)", status.orphans.size()),
                            DiagStatus::Pass});
        else
            rows.push_back({std::string(TRACKED), fmt::format("prune failed: {}", pruned.error().one_line()),
                            DiagStatus::Warn});
    }
    // After the prune: a folder moved back after its entry was pruned is
    // re-attached. Each worktree once: an unfinished repair is finished by
    // the same call that repairs its folder.
    std::vector<std::tuple<WorktreeScope, std::string, std::string, std::string>> to_repair;
    // Without fix these loops run over empty vectors, so nothing is repaired. Sorting and
    // deduplicating the tuples repairs a worktree listed both as unfinished and as broken, with
    // the same scope, name, branch and path, only once, and makes repairs run ordered by scope,
    // then name.
    for (const auto& u : fix ? status.unfinished : std::vector<common::tracked::status::UnfinishedRepair>{})
        to_repair.emplace_back(u.scope, u.name, u.branch, u.path);
    for (const auto& b : fix ? status.broken : std::vector<common::tracked::status::BrokenWorktree>{})
        to_repair.emplace_back(b.scope, b.name, b.branch, b.path);
    std::sort(to_repair.begin(), to_repair.end());
    to_repair.erase(std::unique(to_repair.begin(), to_repair.end()), to_repair.end());
    for (const auto& [scope, id, branch, path] : to_repair) {
        const std::string name = fmt::format("tracked:{}:{}", scope_word(scope), id);
        // Only scope and id reach ensure_worktree; branch and path serve just the row text.
        auto repaired = common::tracked::store::ensure_worktree(scope == WorktreeScope::Agent
                                                                    ? common::tracked::store::TrailerScope::Agent
                                                                    : common::tracked::store::TrailerScope::Project,
                                                                id);
        if (repaired)
            rows.push_back({name, fmt::format("repaired {}: {} attached, its files kept and committed", path, branch),
                            DiagStatus::Pass});
        else
            rows.push_back({name, fmt::format("could not repair {}: {}", path, repaired.error().one_line()),
                            DiagStatus::Warn});
    }
    return rows;
}

// Example: a Warn row named "tracked" with detail "x" renders as "WARN tracked: x" followed by a
// newline.
std::string render_row(const DiagRow& row) {
    std::string_view mark = row.status == DiagStatus::Pass ? "PASS" : row.status == DiagStatus::Warn ? "WARN" : "FAIL";
    return fmt::format("{} {}: {}\n", mark, row.name, row.detail);
}

// Row order is fixed: tracked layout first, then git locks, perches, registry, spools, run
// leftovers and temp leftovers, each in the order its check returned them.
int run(const cli::commands::Commands::Doctor& args) {
    bool failed = false;
    std::string out;
    std::vector<DiagRow> rows = check_tracked_layout(args.fix);
    for (auto more : {check_git_locks(args.fix), doctor_stale::check_perches(args.fix),
                      doctor_stale::check_registry(args.fix), doctor_spools::check_spools(args.fix),
                      doctor_runs::check_run_leftovers(args.fix), doctor_temps::check_temp_leftovers(args.fix)})
        rows.insert(rows.end(), more.begin(), more.end());
    for (const auto& row : rows) {
        out += render_row(row);
        failed = failed || row.status == DiagStatus::Fail;
    }
    // All rows go out in one write after every check has run, so nothing appears until the whole
    // diagnosis is done.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace zor::doctor
