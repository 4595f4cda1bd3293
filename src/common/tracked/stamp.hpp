#pragma once
// The Stamp (machine, project, branch, head) of a directory, with its three
// renderings: event attributes, commit trailers and YAML front matter.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::tracked::stamp {

struct Stamp {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;        // "HEAD" when detached
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;  // through text::cap_subject_72

    // ` machine="m" project="p"[ branch=".."][ head_sha=".."][ head_subject=".."]`,
    // each value escaped for an attribute; control characters become numeric
    // references so a value never breaks the line.
    std::string event_attrs() const;
};

enum class TrailerScope { Agent, Project };

// Stamp of the current directory ("." when it can't be read).
Stamp stamp();
// Stamp of `dir`: two git probes at once (a third after them without a head
// commit, two more in a bare repository), each under the probe limit. The first stamp in a process that finds no head commit warns
// once on standard error, saying why: "git unavailable / timed out (>500ms)",
// "not a git repository" or "no commit yet in this repository".
Stamp stamp_in(const std::filesystem::path& dir);

// "Machine: ..", "Project: .." (Agent scope only), then Branch, Head-SHA,
// Head-Subject when present; each value cut at its first line; joined by line
// feeds, no trailing one.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);

// "---\nmachine: ..\nproject: ..\n[branch: ..\n][head_sha: ..\n][head_subject: ..\n]---\n"
std::string yaml_frontmatter(const Stamp& stamp);

// Quotes a front-matter value when it holds ':', '#', '"', a control
// character, or begins or ends with a blank: backslashes doubled, quotes
// escaped, control characters written as \n, \r, \t or \xNN.
std::string yaml_quote(std::string_view value);

}  // namespace common::tracked::stamp
