#pragma once
// `zor doctor [--fix]`: the health of zor's stores as diagnostic rows. The
// tracked-layout check reports the tracked store's worktrees, the activity of
// each agent and its orphaned worktrees, and with --fix prunes the orphans;
// the git-lock check, the perch and registry checks (zor/doctor_stale) and
// the spool check (zor/doctor_spools) follow it. Without --fix the registry
// and the spools are read read-only.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"

namespace zor::doctor {

enum class DiagStatus { Pass, Warn, Fail };

// "Pass", "Warn", "Fail".
std::string_view debug_name(DiagStatus status);

struct DiagRow {
    std::string name;    // "tracked", "tracked:agent:<id>" or "tracked:project:<name>"
    std::string detail;
    DiagStatus status = DiagStatus::Pass;
    friend bool operator==(const DiagRow&, const DiagRow&) = default;
};

// Rows from the tracked store's snapshot: what stands in the store's way or
// went unchecked (FAIL, a failed orphan query WARN), the worktrees, every
// folder that is no attached worktree of its branch (WARN) and the orphans.
// With `fix`, orphaned worktrees are pruned (git worktree prune, 500 ms
// limit) and then such folders are repaired, one more row each. Prints nothing.
std::vector<DiagRow> check_tracked_layout(bool fix);

// A WARN row per lock git left in the tracked store (an index.lock, HEAD.lock
// or branch lock: a crashed git's fails every later commit of its tree); with
// `fix`, one that no git process works at is removed, one PASS row each.
// Prints nothing.
std::vector<DiagRow> check_git_locks(bool fix);

// One line per row: "PASS", "WARN" or "FAIL", the name, and the detail.
std::string render_row(const DiagRow& row);

// Prints the tracked, perch, registry and spool rows on standard output; exits 1
// when a row failed, else 0.
int run(const cli::commands::Commands::Doctor& args);

}  // namespace zor::doctor
