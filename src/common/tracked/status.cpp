/*
 * Parses the text that git worktree commands print into plain values for the store's health
 * snapshot. parse_worktree_porcelain turns CRLF into LF, splits the text on blank lines and lets
 * parse_block fill one RawWorktreeEntry per block. reverse_map_branch maps a listed branch ref
 * back to a scope and a name, and parse_prune_orphans picks worktree names out of a dry-run
 * prune's messages. Every function works only on its input and keeps no state.
 */
#include "common/tracked/status.hpp"

#include "common/core/text.hpp"

namespace common::tracked::status {

namespace {

constexpr std::string_view kWs = " \t\r\n\v\f";

std::string_view trim_right(std::string_view s) {
    auto end = s.find_last_not_of(kWs);
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trim(std::string_view s) {
    auto begin = s.find_first_not_of(kWs);
    if (begin == std::string_view::npos)
        return {};
    return trim_right(s.substr(begin));
}

// A block with no "worktree " line is dropped. A repeated key overwrites the earlier one, and
// other lines such as HEAD, detached or locked are ignored.
void parse_block(std::string_view block, std::vector<RawWorktreeEntry>& out) {
    RawWorktreeEntry e;
    bool has_path = false;
    for (std::string_view raw : common::core::text::split_lines(block)) {
        std::string_view line = trim_right(raw);
        if (line.empty())
            continue;
        if (line.starts_with("worktree ")) {
            // 9 is the length of "worktree ". Inner spaces stay in the path, but trim_right has
            // already removed any trailing whitespace from it.
            e.path = std::string(line.substr(9));
            has_path = true;
        } else if (line.starts_with("branch ")) {
            e.branch = std::string(line.substr(7));
        } else if (line == "bare") {
            e.bare = true;
        } else if (line == "prunable" || line.starts_with("prunable ")) {
            e.prunable = true;
        }
    }
    if (has_path)
        out.push_back(std::move(e));
}

}  // namespace

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
    std::string norm;
    norm.reserve(text.size());
    // Only a CR directly before an LF is dropped, so "\r\n\r\n" becomes "\n\n" and still separates
    // blocks; a lone CR is kept.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        norm.push_back(text[i]);
    }
    std::vector<RawWorktreeEntry> out;
    std::string_view rest = norm;
    for (;;) {
        auto sep = rest.find("\n\n");
        // When no separator is left, sep is npos and substr takes the rest as the final block. The
        // empty block after a trailing "\n\n" is dropped by parse_block.
        parse_block(rest.substr(0, sep), out);
        if (sep == std::string_view::npos)
            break;
        rest = rest.substr(sep + 2);
    }
    return out;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view branch) {
    constexpr std::string_view heads = "refs/heads/";
    if (!branch.starts_with(heads))
        return std::nullopt;
    std::string_view rest = branch.substr(heads.size());
    // "refs/heads/a-x" gives (Agent, "x") and a bare "a-" gives nothing; any other name, such as
    // "refs/heads/main", also gives nothing.
    if (rest.starts_with("a-")) {
        if (rest.size() == 2)
            return std::nullopt;
        return std::pair{WorktreeScope::Agent, std::string(rest.substr(2))};
    }
    if (rest.starts_with("p-") && rest.size() > 2)
        return std::pair{WorktreeScope::Project, std::string(rest.substr(2))};
    return std::nullopt;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view raw : common::core::text::split_lines(text)) {
        std::string_view line = trim(raw);
        // For "Removing worktrees/a-x: gitdir file points to non-existent location" the name is
        // "a-x": 10 skips "worktrees/" and the cut stops at ':' or whitespace. Trimming first lets
        // indented lines match.
        auto at = line.find("worktrees/");
        if (!line.starts_with("Removing") || at == std::string_view::npos)
            continue;
        std::string_view name = line.substr(at + 10);
        auto stop = name.find_first_of(": \t\r\n\v\f");
        name = name.substr(0, stop);
        if (!name.empty())
            names.emplace_back(name);
    }
    return names;
}

}  // namespace common::tracked::status
