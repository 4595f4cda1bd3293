#include "zor/doctor_temps.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"

namespace zor::doctor_temps {

using doctor::DiagRow;
using doctor::DiagStatus;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP = "temp";

// The directories zor writes files into by replacement: the root, the
// perches, the pulses, the status and log folders, and the tracked store's
// worktrees (not its git internals). Links are never entered, and a folder
// that is not there is not made: plain doctor writes nothing.
std::vector<fs::path> written_dirs() {
    const fs::path root = common::core::kivery::ver_ezud();
    std::vector<fs::path> dirs{root,
                               common::core::kivery::kivery_dir(),
                               root / "pulses",
                               root / "status",
                               root / "status" / "previous",
                               root / "bin",
                               common::core::kivery::tracked_root()};
    for (const auto& perch : common::core::kivery::perch_dirs())
        dirs.push_back(perch);
    for (const char* kind : {"agents", "projects"}) {
        const fs::path parent = common::core::kivery::tracked_root() / kind;
        for (const auto& entry : common::core::no_follow::list_dir(parent).value_or(std::vector<common::core::no_follow::Entry>{}))
            if (entry.kind == common::core::no_follow::Kind::Dir)
                dirs.push_back(parent / entry.name);
    }
    return dirs;
}

}  // namespace

std::vector<DiagRow> check_temp_leftovers(bool fix) {
    std::vector<DiagRow> rows;
    for (const auto& path : written_dirs()) {
        auto dir = common::core::no_follow::Dir::open(path);
        if (!dir)
            continue;
        const auto left = common::core::kivery::leftover_temps(*dir);
        if (left.empty())
            continue;
        const std::string shown = common::core::text::lossy_utf8(path.string());
        rows.push_back({std::string(TEMP),
                        fmt::format("{} temporary file(s) left by writers that are gone in {} (run --fix to remove them)",
                                    left.size(), shown),
                        DiagStatus::Warn});
        if (!fix)
            continue;
        std::size_t removed = 0;
        for (const auto& name : left)
            if (!dir->remove(name))
                ++removed;
        rows.push_back({std::string(TEMP), fmt::format("removed {} temporary file(s) in {}", removed, shown),
                        removed == left.size() ? DiagStatus::Pass : DiagStatus::Warn});
    }
    return rows;
}

}  // namespace zor::doctor_temps
