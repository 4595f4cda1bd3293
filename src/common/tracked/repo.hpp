#pragma once
// Repository identity: the canonical text of a path, the coding-agent CLI's
// directories, and the names under which the working directory's project is
// known. Nothing here writes; git_remote_basename runs one git child.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::tracked::repo {

// Forward slashes only, without the "\\?\" extended-length prefix; invalid
// UTF-8 becomes U+FFFD. The one form of a path in stored records and on the wire.
std::string to_forward_slash(const std::filesystem::path& path);

// One directory-name token: ASCII letters, digits and '-' kept, every other
// character (per code point) replaced by '-'.
std::string encode_project_path(const std::filesystem::path& path);

// The coding-agent CLI's config directory, the one rule every reader of the
// CLI's files follows (settings, plugin manifest, transcripts):
// CLAUDE_CONFIG_DIR when set and non-empty, else <HOME>/.claude (HOME, else
// the password database's home). Nothing when neither gives a home directory.
std::optional<std::filesystem::path> find_claude_config_dir();
// <config dir>/projects (not created); nothing without a config dir.
std::optional<std::filesystem::path> claude_projects_root();

// "repo" from ".../org/repo.git", "git@host:repo.git", ".../repo"; nothing for
// an empty text or one ending in "/".
std::optional<std::string> parse_remote_basename(std::string_view url);
// Name of the nearest directory at or above `dir` holding a ".git" entry.
std::optional<std::string> git_root_basename(const std::filesystem::path& dir);
// Name of the `origin` remote of the repository at `dir` (a probe under the
// 500 ms limit).
std::optional<std::string> git_remote_basename(const std::filesystem::path& dir);
// Repository directory name, then the origin name when it differs; outside a
// repository the working directory's own name; empty when cwd can't be read.
std::vector<std::string> derive_current_repo_names();

// Last name of a path ("/a/b/" and "/a/b/." give "b"); nothing for a root, a
// path ending in "..", "." alone, or a name that is not valid UTF-8.
std::optional<std::string> last_component(const std::filesystem::path& path);

}  // namespace common::tracked::repo
