#include "live/drop_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"

namespace live::drop_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TAKEN = "taken";
constexpr std::string_view UNREADABLE = "unreadable";
constexpr std::string_view KINDS[] = {"commune", "signoff"};

}  // namespace

std::string drop_name(std::string_view self_id, std::string_view kind) {
    return fmt::format("{}-{}.md", self_id, kind);
}

fs::path drop_path(const fs::path& project_dir, std::string_view self_id, std::string_view kind) {
    return project_dir / ".claude" / drop_name(self_id, kind);
}

std::string Missed::where() const {
    const std::string shown = common::core::escape::control_escape(kept.string());
    return aside_error ? fmt::format("left as {} ({})", shown, aside_error.message()) : "set aside as " + shown;
}

std::expected<Taken, Missed> take(const fs::path& drop) {
    auto taken = common::core::files::take_own_file(drop, TAKEN);
    if (!taken && taken.error().taken.empty())
        return std::unexpected(Missed{taken.error().error, std::nullopt, {}, {}});
    Missed missed;
    if (!taken) {
        missed.error = taken.error().error;
        missed.kept = taken.error().taken;
    } else if (auto fault = common::core::text::utf8_fault(taken->data)) {
        missed.not_utf8 = std::move(fault);
        missed.kept = taken->path;
    } else {
        return Taken{drop, taken->path, std::move(taken->data), taken->mtime};
    }
    // Kept for a person under a name no consumer takes, never offered again.
    if (auto aside = set_aside(missed.kept, drop, UNREADABLE))
        missed.kept = *aside;
    else
        missed.aside_error = aside.error();
    return std::unexpected(std::move(missed));
}

std::error_code put_back(const fs::path& taken, const fs::path& drop) {
    return common::core::files::rename_beside(taken, drop.filename().string());
}

std::error_code finish(const fs::path& taken) { return common::core::no_follow::remove_entry(taken); }

std::expected<fs::path, std::error_code> set_aside(const fs::path& taken, const fs::path& drop,
                                                   std::string_view label) {
    return common::core::files::move_aside(taken, label, drop.filename().string());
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
        for (std::string_view kind : KINDS) {
            const std::string prefix = fmt::format("{}.{}-", drop_name(self_id, kind), TAKEN);
            if (entry.name.starts_with(prefix))
                out.push_back({std::string(kind), dir / entry.name, dir / drop_name(self_id, kind)});
        }
    }
    // The stamp in the name orders them.
    std::sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) { return a.taken < b.taken; });
    return out;
}

}  // namespace live::drop_file
