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

// The git directory a worktree's .git file names; nothing when it names none.
std::optional<fs::path> gitdir_named_by(const fs::path& dot_git) {
    auto line = read_trimmed(dot_git);
    if (!line || !line->starts_with("gitdir:"))
        return std::nullopt;
    return named(std::string(common::core::text::trim_ws(std::string_view(*line).substr(7))), dot_git.parent_path());
}

// Whether the entry's gitdir file names the .git of `worktree`.
bool points_back(const fs::path& admin, const fs::path& worktree) {
    auto gitdir = read_trimmed(admin / "gitdir");
    return gitdir && same_path(named(*gitdir, admin), worktree / ".git");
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

Entry entry_at(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return Entry::Missing;
    return S_ISDIR(st.st_mode) ? Entry::Dir : Entry::Other;
}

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
    auto named_dir = gitdir_named_by(dot_git);
    if (!named_dir)
        return "its .git names no git directory";
    const fs::path& admin = *named_dir;
    auto head = read_trimmed(admin / "HEAD");
    if (!head)
        return fmt::format("its git directory {} is gone", admin.string());
    // A copied home tree, or a hand-made .git, names another repository:
    // nothing of this store is written there.
    if (!same_path(admin.parent_path(), common::core::kivery::seed_path() / "worktrees"))
        return fmt::format("its git directory {} is not in this store's seed", admin.string());
    if (!points_back(admin, path))
        return fmt::format("its git directory {} belongs to another folder", admin.string());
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

std::vector<fs::path> foreign_entries_on(const fs::path& seed, std::string_view branch) {
    std::vector<fs::path> out;
    for (const auto& admin : admin_entries(seed)) {
        auto head = read_trimmed(admin / "HEAD");
        if (!head || *head != "ref: refs/heads/" + std::string(branch))
            continue;
        auto gitdir = read_trimmed(admin / "gitdir");
        if (!gitdir || gitdir->empty())
            continue;  // git's own prune takes it
        const fs::path dot_git = named(*gitdir, admin);
        struct stat st{};
        if (::lstat(dot_git.c_str(), &st) != 0)
            continue;  // prunable: its folder is gone
        auto back = gitdir_named_by(dot_git);
        if (!back || !same_path(*back, admin))
            out.push_back(admin);
    }
    return out;
}

std::vector<fs::path> unfinished_entries_of(const fs::path& seed, const fs::path& worktree) {
    std::vector<fs::path> out;
    for (const auto& admin : admin_entries(seed)) {
        if (points_back(admin, worktree) && checkout_unfinished(admin))
            out.push_back(admin);
    }
    return out;
}

namespace {

// The folders beside `path` named <name><infix>*, links left out, in name order.
std::vector<fs::path> beside(const fs::path& path, std::string_view infix) {
    std::vector<fs::path> out;
    const std::string prefix = path.filename().string() + std::string(infix);
    if (auto entries = common::core::no_follow::list_dir(path.parent_path()))
        for (const auto& entry : *entries)
            if (entry.kind == Kind::Dir && entry.name.starts_with(prefix))
                out.push_back(path.parent_path() / entry.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<fs::path> repairs_left(const fs::path& path) { return beside(path, REPAIR_INFIX); }

std::vector<fs::path> kept_aside(const fs::path& path) { return beside(path, KEPT_INFIX); }

bool empty_tree_missing(const fs::path& seed) {
    const fs::path objects = seed / "objects";
    struct stat st{};
    if (::lstat((objects / EMPTY_TREE.substr(0, 2) / EMPTY_TREE.substr(2)).c_str(), &st) == 0)
        return false;
    // A repacked seed holds it in a pack (a repack fails without it).
    if (auto packs = common::core::no_follow::list_dir(objects / "pack"))
        for (const auto& entry : *packs)
            if (entry.name.ends_with(".pack"))
                return false;
    return ::lstat((seed / "HEAD").c_str(), &st) == 0;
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
