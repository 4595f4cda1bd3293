/*
 * Counts the processes left behind by runs, grouped by perch id, and turns each group into one
 * warning row. With fix, it ends each perch's leftovers and adds a row saying how many were ended.
 */
#include "zor/doctor_runs.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "common/core/leftovers.hpp"

namespace zor::doctor_runs {

using doctor::DiagRow;
using doctor::DiagStatus;

namespace {

constexpr std::string_view RUNS = "runs";

}  // namespace

std::vector<DiagRow> check_run_leftovers(bool fix) {
    // The std::map keeps perches sorted by id, so rows come out in a stable order, and each perch
    // gets a single count however many leftovers it has.
    std::map<std::string, std::size_t> per_perch;
    for (const auto& left : common::core::leftovers::find_leftovers())
        ++per_perch[left.perch_id];
    std::vector<DiagRow> rows;
    for (const auto& [perch, count] : per_perch) {
        rows.push_back({std::string(RUNS),
                        fmt::format("{} process(es) left by the runs of {} (run --fix to end them)", count, perch),
                        DiagStatus::Warn});
        if (!fix)
            continue;
        // When the count ended is zero, the row stays a warning, because leftovers were found but
        // none was ended.
        const std::size_t ended = common::core::leftovers::end_leftovers(perch);
        rows.push_back({std::string(RUNS), fmt::format("ended {} process(es) left by the runs of {}", ended, perch),
                        ended > 0 ? DiagStatus::Pass : DiagStatus::Warn});
    }
    return rows;
}

}  // namespace zor::doctor_runs
