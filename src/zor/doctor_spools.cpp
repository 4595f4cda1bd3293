/*
 * Walks the perch directories and checks, without writing, the spool of each one that has a valid
 * id and a spool file, collecting a warning for each failed check. A failure is counted as
 * damaged, and with fix healed, only when it holds no database. Each heal adds pass rows from the
 * set-aside records taken after it, plus a warning if the heal failed. The summary row is built
 * last but placed first, ahead of all findings.
 */
#include "zor/doctor_spools.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"

namespace zor::doctor_spools {

namespace fs = std::filesystem;
using doctor::DiagRow;
using doctor::DiagStatus;

namespace {

constexpr std::string_view SPOOLS = "spools";

// symlink_status does not follow a link, so a link that points nowhere still counts as present and
// gets checked; an error reads as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::vector<DiagRow> check_spools(bool fix) {
    namespace spool = common::msg::spool;
    const fs::path root = common::core::kivery::kivery_dir();
    std::vector<DiagRow> found;
    std::size_t checked = 0, damaged = 0;
    for (const auto& dir : common::core::kivery::perch_dirs()) {
        const std::string id = dir.filename().string();
        // Perches with invalid ids and perches without a spool file are skipped and do not add to
        // "checked".
        if (!common::core::id_validate::validate_id(id) || !present(spool::spool_file(id, root)))
            continue;
        ++checked;
        auto look = spool::check_spool(id, root);
        if (look)
            continue;
        // Any other failure is reported as "can't be checked" and is never counted as damaged or
        // healed. A bool adds 0 or 1 to the count.
        const bool mendable = common::msg::set_aside::holds_no_database(look.error());
        damaged += mendable;
        found.push_back({std::string(SPOOLS),
                         fmt::format("the spool of {} {}: {}{}", id, mendable ? "is damaged" : "can't be checked",
                                     look.error().what(), mendable && !fix ? " (run --fix to heal it)" : ""),
                         DiagStatus::Warn});
        if (!mendable || !fix)
            continue;
        auto healed = spool::heal_spool(id, root);
        // Each record taken after the heal becomes a pass row: with the number of saved messages
        // when one is given, otherwise as a moved file replaced by a fresh one.
        for (const auto& s : common::msg::set_aside::take_set_aside())
            found.push_back({std::string(SPOOLS),
                             s.saved ? fmt::format("healed {}: saved {} messages; the damaged file is at {}", s.store,
                                                   *s.saved, s.moved_to.string())
                                     : fmt::format("moved {} to {} and started a fresh one", s.store,
                                                   s.moved_to.string()),
                             DiagStatus::Pass});
        if (!healed)
            found.push_back({std::string(SPOOLS), fmt::format("could not heal the spool of {}: {}", id,
                                                              healed.error().what()),
                             DiagStatus::Warn});
    }
    // With no perches checked this still yields one row, "0 checked, 0 damaged".
    std::vector<DiagRow> rows{
        {std::string(SPOOLS), fmt::format("{} checked, {} damaged", checked, damaged), DiagStatus::Pass}};
    rows.insert(rows.end(), found.begin(), found.end());
    return rows;
}

}  // namespace zor::doctor_spools
