#include "common/core/leftovers.hpp"

#include <chrono>
#include <filesystem>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/recorded_process.hpp"
#include "platform/process.hpp"

namespace common::core::leftovers {

namespace fs = std::filesystem;

namespace {

constexpr auto END_PATIENCE = std::chrono::milliseconds(2000);

std::string real_path(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return (ec ? fs::absolute(path).lexically_normal() : real).string();
}

// The perch a mark's owner names under this home tree's perch root.
std::optional<std::string> perch_of(std::string_view owner, std::string_view root) {
    if (!owner.starts_with(root) || owner.size() <= root.size() || owner[root.size()] != '/')
        return std::nullopt;
    std::string id(owner.substr(root.size() + 1));
    if (!id_validate::validate_id(id))
        return std::nullopt;
    return id;
}

// The marked process started once its starter had: a pid that a process
// started after it holds now is another's, and so is one held by no zor.
bool starter_gone(const platform::spawn_mark::RunMark& mark) {
    const auto started = platform::process::start_time(mark.pid);
    if (!started)
        return false;  // ended meanwhile: nothing to judge
    recorded_process::Recorded starter;
    starter.pid = mark.starter;
    starter.written_at = *started;
    // Every starter of a marked run is a zor.
    starter.executable_name = std::string(recorded_process::ZOR_EXECUTABLE);
    return recorded_process::is_gone(starter);
}

// The perch whose run left `mark` behind: one of `perch_id` (of any perch
// under `root` without one) whose starter is gone.
std::optional<std::string> left_by(const platform::spawn_mark::RunMark& mark, std::string_view root,
                                   std::optional<std::string_view> perch_id) {
    auto perch = perch_of(mark.owner, root);
    if (!perch || (perch_id && *perch != *perch_id) || !starter_gone(mark))
        return std::nullopt;
    return perch;
}

}  // namespace

std::string run_owner(std::string_view perch_id) { return real_path(kivery::perch_dir(perch_id)); }

std::vector<Leftover> find_leftovers(std::optional<std::string_view> perch_id) {
    const std::string root = real_path(kivery::kivery_dir());
    std::vector<Leftover> out;
    for (auto& mark : platform::spawn_mark::marked_processes())
        if (auto perch = left_by(mark, root, perch_id))
            out.push_back({std::move(*perch), std::move(mark)});
    return out;
}

std::size_t end_leftovers(std::optional<std::string_view> perch_id) {
    const std::string root = real_path(kivery::kivery_dir());
    return platform::spawn_mark::end_all_marked(
        [&](const platform::spawn_mark::RunMark& mark) { return left_by(mark, root, perch_id).has_value(); },
        END_PATIENCE);
}

}  // namespace common::core::leftovers
