#include "live/wrapper/file_drop.hpp"

#include <fmt/format.h>

namespace live::wrapper::file_drop {

namespace fs = std::filesystem;

std::optional<fs::path> self_drop_path(std::string_view self_cwd, std::string_view self_id, std::string_view kind) {
    const fs::path cwd(self_cwd);
    if (!cwd.is_absolute())
        return std::nullopt;
    return (cwd / ".claude" / fmt::format("{}-{}.md", self_id, kind)).lexically_normal();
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

}  // namespace live::wrapper::file_drop
