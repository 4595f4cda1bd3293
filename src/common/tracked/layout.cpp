// The tracked store's files, read without git.
#include "common/tracked/layout.hpp"

#include <algorithm>
#include <initializer_list>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"

namespace fs = std::filesystem;

namespace common::tracked::layout {

namespace {

using common::core::no_follow::Kind;

// git's mark on the entry of a worktree it is still checking out.
constexpr std::string_view CHECKOUT_IN_PROGRESS = "initializing";

std::optional<std::string> read_trimmed(const fs::path& file) {
    auto text = common::core::files::read_file(file);
    if (!text)
        return std::nullopt;
    return std::string(common::core::text::trim_ws(*text));
}

// A path a git file names, relative ones taken from `base`.
fs::path named(const std::string& text, const fs::path& base) {
    fs::path p(text);
    return p.is_relative() ? base / p : p;
}

bool checkout_unfinished(const fs::path& admin) {
    auto locked = read_trimmed(admin / "locked");
    return locked && *locked == CHECKOUT_IN_PROGRESS;
}

// The same file, however each path spells it (git records resolved paths).
bool same_path(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    return (!ea && !eb) ? ca == cb : a.lexically_normal() == b.lexically_normal();
}

// Each administrative entry under <seed>/worktrees (links left out).
std::vector<fs::path> admin_entries(const fs::path& seed) {
    std::vector<fs::path> out;
    auto entries = common::core::no_follow::list_dir(seed / "worktrees");
    if (!entries)
        return out;
    for (const auto& entry : *entries)
        if (entry.kind == Kind::Dir)
            out.push_back(seed / "worktrees" / entry.name);
    return out;
}

// The first link below `dir` (opened as `at`), entering `depth` levels of
// folders at most, and none below a folder in `look_only`.
std::optional<fs::path> first_link_below(const common::core::no_follow::Dir& at, const fs::path& dir, int depth,
                                         std::initializer_list<std::string_view> look_only = {}) {
    auto entries = at.entries();
    if (!entries)
        return std::nullopt;
    for (const auto& entry : *entries) {
        const fs::path here = dir / entry.name;
        // git takes its "<file>.lock" files with an exclusive create: a link
        // there fails git, never leads it (a stale lock is the doctor's row).
        if (entry.kind == Kind::Link && !entry.name.ends_with(".lock"))
            return here;
        if (entry.kind != Kind::Dir || depth == 0)
            continue;
        const bool enter = std::find(look_only.begin(), look_only.end(), entry.name) == look_only.end();
        if (auto child = at.open_child(entry.name))
            if (auto link = first_link_below(*child, here, enter ? depth - 1 : 0))
                return link;
    }
    return std::nullopt;
}

// How deep the git directories of the store go (logs/refs/heads/<branch>).
constexpr int GIT_DIR_DEPTH = 6;

}  // namespace

std::optional<std::string> worktree_fault(const fs::path& path, std::string_view branch) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return "it is missing";
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "it is not a directory";
    const fs::path dot_git = path / ".git";
    if (::lstat(dot_git.c_str(), &st) != 0)
        return "it holds no .git";
    if (!S_ISREG(st.st_mode))
        return "its .git is not the file of a worktree";
    auto line = read_trimmed(dot_git);
    if (!line || !line->starts_with("gitdir:"))
        return "its .git names no git directory";
    const fs::path admin = named(std::string(common::core::text::trim_ws(std::string_view(*line).substr(7))), path);
    auto head = read_trimmed(admin / "HEAD");
    if (!head)
        return fmt::format("its git directory {} is gone", admin.string());
    if (*head != "ref: refs/heads/" + std::string(branch))
        return fmt::format("it is not on branch {}", branch);
    if (checkout_unfinished(admin))
        return "git's checkout of it never finished";
    // Its index and reflog would be written through a link; a fresh entry has none.
    if (auto dir = common::core::no_follow::Dir::open(admin))
        if (auto link = first_link_below(*dir, admin, GIT_DIR_DEPTH))
            return fmt::format("its git directory holds a symbolic link ({})", link->string());
    return std::nullopt;
}

std::vector<std::string> stale_worktree_entries(const fs::path& seed) {
    std::vector<std::string> stale;
    for (const auto& admin : admin_entries(seed)) {
        auto gitdir = read_trimmed(admin / "gitdir");
        std::error_code ec;
        if (gitdir && !gitdir->empty() && fs::exists(named(*gitdir, admin), ec))
            continue;
        struct stat st{};
        if (::lstat((admin / "locked").c_str(), &st) != 0)
            stale.push_back(admin.filename().string());
    }
    return stale;
}

std::vector<fs::path> unfinished_entries_of(const fs::path& seed, const fs::path& worktree) {
    std::vector<fs::path> out;
    for (const auto& admin : admin_entries(seed)) {
        auto gitdir = read_trimmed(admin / "gitdir");
        if (gitdir && same_path(named(*gitdir, admin), worktree / ".git") && checkout_unfinished(admin))
            out.push_back(admin);
    }
    return out;
}

std::optional<fs::path> first_link_in_seed(const fs::path& seed) {
    if (common::core::kivery::refuse_linked_in_tree(seed))
        return seed;
    auto dir = common::core::no_follow::Dir::open(seed);
    if (!dir)
        return std::nullopt;
    // git only adds files below objects/; each worktree's own git directory
    // is looked into when that worktree is (worktree_fault).
    return first_link_below(*dir, seed, GIT_DIR_DEPTH, {"objects", "worktrees"});
}

}  // namespace common::tracked::layout
