#include "zor/doctor.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/git.hpp"
#include "common/kivery.hpp"
#include "common/tracked_info.hpp"
#include "common/tracked_status.hpp"

namespace zor::doctor {

namespace tracked = common::tracked;

namespace {

constexpr std::string_view TRACKED = "tracked";

std::string state_text(const tracked::WorktreeState& state) {
    switch (state.kind) {
    case tracked::WorktreeState::Kind::Clean: return "clean";
    case tracked::WorktreeState::Kind::Dirty: return fmt::format("dirty ({} modified)", state.count);
    case tracked::WorktreeState::Kind::LocalOnly: return fmt::format("{} local", state.count);
    }
    return "clean";
}

std::string_view scope_word(tracked::WorktreeScope scope) {
    return scope == tracked::WorktreeScope::Agent ? "agent" : "project";
}

void add_agent_activity(std::vector<DiagRow>& rows, const std::string& id) {
    auto summary = common::kivery::read_tracked_agent_info_or_fallback(id);
    if (!summary)
        return;
    rows.push_back({std::string(TRACKED),
                    fmt::format("  last_started={}, last_machine={}, last_project={}", summary->last_started,
                                summary->last_machine_name, summary->last_project_name.value_or("-")),
                    DiagStatus::Pass});
    rows.push_back({std::string(TRACKED),
                    fmt::format("  path={}", common::kivery::tracked_agent_info_path(id).string()), DiagStatus::Pass});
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

std::vector<DiagRow> check_tracked_layout(bool fix) {
    const tracked::TrackedStatus status = tracked::doctor_status();
    if (status.git_missing)
        return {{std::string(TRACKED), "git missing -- tracked-dir not versioned (commune/signoff still functional)",
                 DiagStatus::Fail}};
    if (!status.seed_initialized)
        return {{std::string(TRACKED), "not yet initialized (will auto-init on first commune/signoff)",
                 DiagStatus::Pass}};

    std::vector<DiagRow> rows;
    for (const auto& wt : status.rows) {
        if (wt.scope == tracked::WorktreeScope::Bare) {
            rows.push_back({std::string(TRACKED),
                            fmt::format("seed initialized at {}", common::kivery::seed_path().string()),
                            DiagStatus::Pass});
            continue;
        }
        bool dirty = wt.state.kind == tracked::WorktreeState::Kind::Dirty;
        rows.push_back({fmt::format("tracked:{}:{}", scope_word(wt.scope), wt.name),
                        fmt::format("{} \u2192 {} \u2192 {}", wt.name, wt.branch, state_text(wt.state)),
                        dirty ? DiagStatus::Warn : DiagStatus::Pass});
        if (wt.scope == tracked::WorktreeScope::Agent)
            add_agent_activity(rows, wt.name);
    }
    for (const auto& orphan : status.orphans)
        rows.push_back({std::string(TRACKED),
                        fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan),
                        DiagStatus::Warn});

    if (fix && !status.orphans.empty()) {
        const std::string seed = common::git::lossy_utf8(common::kivery::seed_path().string());
        auto pruned = common::git::run_git({"-C", seed, "worktree", "prune", "--expire=now"}, std::nullopt,
                                           common::git::PROBE_TIMEOUT);
        if (pruned)
            rows.push_back({std::string(TRACKED), fmt::format("pruned {} orphan worktree(s)", status.orphans.size()),
                            DiagStatus::Pass});
        else
            rows.push_back({std::string(TRACKED), fmt::format("prune failed: {}", pruned.error().message()),
                            DiagStatus::Warn});
    }
    return rows;
}

std::string render_row(const DiagRow& row) {
    std::string_view mark = row.status == DiagStatus::Pass ? "PASS" : row.status == DiagStatus::Warn ? "WARN" : "FAIL";
    return fmt::format("{} {}: {}\n", mark, row.name, row.detail);
}

int run(const cli::Commands::Doctor& args) {
    bool failed = false;
    std::string out;
    for (const auto& row : check_tracked_layout(args.fix)) {
        out += render_row(row);
        failed = failed || row.status == DiagStatus::Fail;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace zor::doctor
