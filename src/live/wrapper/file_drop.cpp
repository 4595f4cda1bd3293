/*
 * Finds the project that holds Self's drop files, and checks an announced path against Self's one
 * drop path by comparing paths lexically.
 */
#include "live/wrapper/file_drop.hpp"

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "live/drop_file.hpp"

namespace live::wrapper::file_drop {

namespace fs = std::filesystem;

fs::path drop_project_dir(std::string_view self_id) {
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(self_id));
    // A relative or missing cwd in the record is ignored; if the current directory can't be read
    // either, "." is used.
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
    return live::drop_file::drop_path(cwd, self_id, kind).lexically_normal();
}

bool is_self_drop_path(std::string_view path, std::string_view self_cwd, std::string_view self_id,
                       std::string_view kind) {
    // Components are checked before normalizing, because lexically_normal would fold "x/../" away
    // and let such a path compare equal.
    const fs::path given(path);
    for (const auto& part : given)
        if (part == "..")
            return false;
    auto expected = self_drop_path(self_cwd, self_id, kind);
    return expected && given.lexically_normal() == *expected;
}

}  // namespace live::wrapper::file_drop
