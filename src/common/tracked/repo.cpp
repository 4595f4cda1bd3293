/*
 * Turns filesystem paths into the text forms the tracked store stores and compares, finds the
 * CLI's config directory from the environment or the password database, and names the project of
 * the working directory. derive_current_repo_names combines two sources: git_root_basename, which
 * climbs parent directories looking for a ".git" entry, and git_remote_basename, which asks git
 * for origin's URL and cuts it down with parse_remote_basename. last_component supplies the final
 * name in both the repository and the fallback case. No state is kept between calls; each call
 * reads the environment or the filesystem afresh.
 */
#include "common/tracked/repo.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include <utf8cpp/utf8.h>

#include "common/core/text.hpp"
#include "common/tracked/git.hpp"

namespace fs = std::filesystem;

namespace common::tracked::repo {

std::string to_forward_slash(const fs::path& path) {
    std::string text = common::core::text::lossy_utf8(path.native());
    for (char& c : text)
        if (c == '\\') c = '/';
    // The prefix check runs after the backslash loop because "\\?\" has by then become "//?/";
    // checking first would never match.
    if (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

std::string encode_project_path(const fs::path& path) {
    std::string text = common::core::text::lossy_utf8(path.native());
    std::string out;
    out.reserve(text.size());
    for (auto it = text.begin(); it != text.end();) {
        // Decodes whole code points, so a multi-byte character becomes a single '-': "a/é" gives
        // "a--" (one dash for '/', one for 'é'). The unchecked decoder relies on lossy_utf8 having
        // already replaced invalid byte sequences.
        auto cp = utf8::unchecked::next(it);
        bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-';
        // The cast only runs for kept characters, which are all ASCII, so it loses nothing.
        out += keep ? static_cast<char>(cp) : '-';
    }
    return out;
}

namespace {

// An empty or non-UTF-8 value counts as unset, so lookup falls through to the next source instead
// of using it.
std::optional<std::string> usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string_view s(v);
    if (!utf8::is_valid(s.begin(), s.end())) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::optional<fs::path> find_claude_config_dir() {
    if (auto dir = usable_env("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
    if (auto home = usable_env("HOME")) return fs::path(*home) / ".claude";
    // Used only when HOME is unusable; a missing entry or an empty pw_dir also counts as no home.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir) / ".claude";
    return std::nullopt;
}

std::optional<fs::path> claude_projects_root() {
    auto dir = find_claude_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "projects";
}

std::optional<std::string> parse_remote_basename(std::string_view url) {
    if (url.empty()) return std::nullopt;
    // The last '/' is cut first and then the last ':'. "git@host:org/repo.git" becomes "repo.git"
    // at the slash, and "git@host:repo.git", which has no slash, becomes "repo.git" at the colon;
    // both then lose ".git".
    if (auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
    if (auto colon = url.rfind(':'); colon != std::string_view::npos) url.remove_prefix(colon + 1);
    if (url.ends_with(".git")) url.remove_suffix(4);
    // A URL ending in "/" or consisting of ".git" alone is empty here and gives nothing.
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

std::optional<std::string> last_component(const fs::path& path) {
    std::optional<std::string> last;
    // relative_path drops the root, so "/" yields no parts. The empty part from a trailing slash
    // and any "." part are skipped: "/a/b/" yields "a", "b", "" and keeps "b".
    for (const auto& part : path.relative_path()) {
        const auto& s = part.native();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (!last || *last == "..") return std::nullopt;
    if (!utf8::is_valid(last->begin(), last->end())) return std::nullopt;
    return last;
}

std::optional<std::string> git_root_basename(const fs::path& dir) {
    fs::path d = dir;
    while (true) {
        std::error_code ec;
        // The error code is ignored, so an entry that cannot be checked counts as absent and the
        // climb continues upward.
        if (fs::exists(d / ".git", ec)) return last_component(d);
        fs::path parent = d.parent_path();
        // Stops at "/" (whose parent is itself) or when a relative path runs out of parents.
        if (parent.empty() || parent == d) return std::nullopt;
        d = parent;
    }
}

std::optional<std::string> git_remote_basename(const fs::path& dir) {
    auto url = git::git_in_dir(dir, {"remote", "get-url", "origin"});
    if (!url) return std::nullopt;
    return parse_remote_basename(*url);
}

std::vector<std::string> derive_current_repo_names() {
    std::vector<std::string> names;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return names;
    if (auto root = git_root_basename(cwd)) {
        names.push_back(*root);
        // The remote name is added only when it differs, so the list never holds the same name
        // twice; two names appear when a clone's folder name differs from origin's.
        if (auto remote = git_remote_basename(cwd); remote && *remote != *root) names.push_back(*remote);
    } else if (auto own = last_component(cwd)) {
        names.push_back(*own);
    }
    return names;
}

}  // namespace common::tracked::repo
