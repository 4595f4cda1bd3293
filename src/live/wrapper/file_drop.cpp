#include "live/wrapper/file_drop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/records.hpp"

namespace live::wrapper::file_drop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TAKEN = "taken";

std::string drop_name(std::string_view self_id, std::string_view kind) { return fmt::format("{}-{}.md", self_id, kind); }

}  // namespace

fs::path drop_project_dir(std::string_view self_id) {
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(self_id));
    if (info && info->cwd && fs::path(*info->cwd).is_absolute())
        return *info->cwd;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

std::optional<fs::path> self_drop_path(std::string_view self_cwd, std::string_view self_id, std::string_view kind) {
    const fs::path cwd(self_cwd);
    if (!cwd.is_absolute())
        return std::nullopt;
    return (cwd / ".claude" / drop_name(self_id, kind)).lexically_normal();
}

bool is_self_drop_path(std::string_view path, std::string_view self_cwd, std::string_view self_id,
                       std::string_view kind) {
    const fs::path given(path);
    for (const auto& part : given)
        if (part == "..")
            return false;
    auto expected = self_drop_path(self_cwd, self_id, kind);
    return expected && given.lexically_normal() == *expected;
}

std::expected<fs::path, std::error_code> take(const fs::path& drop) {
    return common::core::files::move_aside(drop, TAKEN);
}

std::error_code put_back(const fs::path& taken, const fs::path& drop) {
    return common::core::files::rename_beside(taken, drop.filename().string());
}

std::vector<Leftover> leftovers(const fs::path& project_dir, std::string_view self_id) {
    std::vector<Leftover> out;
    const fs::path dir = project_dir / ".claude";
    auto entries = common::core::no_follow::list_dir(dir);
    if (!entries)
        return out;
    for (const auto& entry : *entries) {
        if (entry.kind != common::core::no_follow::Kind::File)
            continue;
        for (std::string_view kind : {"commune", "signoff"}) {
            const std::string prefix = fmt::format("{}.{}-", drop_name(self_id, kind), TAKEN);
            if (entry.name.starts_with(prefix))
                out.push_back({std::string(kind), dir / entry.name, dir / drop_name(self_id, kind)});
        }
    }
    // The stamp in the name orders them.
    std::sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) { return a.taken < b.taken; });
    return out;
}

}  // namespace live::wrapper::file_drop
