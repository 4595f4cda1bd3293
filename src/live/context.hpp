#pragma once
// An agent's live context: the `live_context.md` file in its tracked worktree,
// its front-matter stamp, saves and post-signoff amendments, the download
// payload handed back to the agent (with the pending drop-file sections of
// live::pending_sections) and the per-(agent, project) drift suppression
// markers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.hpp"
#include "common/tracked/stamp.hpp"
#include "common/tracked/store.hpp"

namespace live::context {

using common::tracked::stamp::Stamp;

// Token that tells an agent no stored context exists (hyphen; the fork's
// "NO_CONTEXT:" with an underscore is a different token).
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

inline constexpr std::string_view CONTEXT_FILE = "live_context.md";
inline constexpr std::string_view MEMFORMAT_FILE = "memformat.xml";

// ---- front matter ---------------------------------------------------------

// Stamp stored in the front matter at the head of the file; absent when the
// file can't be read, isn't UTF-8 or has no valid block.
std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);
// Same rules on a text already in memory.
std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text);
// The text after a leading front-matter block (fences and line count checked
// only), or the input unchanged. A view into `text`.
std::string_view strip_frontmatter(std::string_view text);
// Undoes the writer's quoting: surrounding double quotes, `\\` and `\"`.
std::string unquote_yaml_value(std::string_view value);

// ---- save and amendment ---------------------------------------------------

// The file is written once `saved`/`amended` is true; `not_committed` says why
// its commit did not land (nothing when it did, or when git is missing).
struct ContextSaveOutcome {
    bool saved = false;
    std::optional<std::string> not_committed;
};
struct AmendSignoffOutcome {
    bool amended = false;
    std::optional<std::string> not_committed;
    // A "WARNING: ..." line when the stored context was not UTF-8: its bytes
    // are kept as they were, the amendment appended after them.
    std::optional<std::string> warning;
};

// Saves and amendments of one agent are serialised: each writes the file and
// commits it under one lock, so a commit holds the text its subject names.
// Under it each first removes the locks a killed git left in the tree
// (git::remove_stale_locks), one "WARNING: removed stale ..." line each on
// standard error, so such a kill never fails the commits after it.
// Text that is not UTF-8 is refused (common::core::refusal::not_utf8).

std::expected<ContextSaveOutcome, std::string> context_save_result(std::string_view self_id,
                                                                   std::string_view body);
std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view message);
// Held while the stored context of `self_id` is written: saves and
// amendments, which rewrite it whole, and the pending sections appended to it.
std::expected<common::tracked::store::WorktreeLock, std::string> lock_context(std::string_view self_id);
// One warning per process for the first tracked-store failure of a save or amendment.
void warn_tracked_commit_failure(std::string_view self_id, const common::tracked::error::TrackedError& error);

// "NO-CONTEXT:<id> (no stored context)", what psyche-download prints when
// there is no payload.
std::string no_context_download_token(std::string_view self_id);
// "LINKED_WORKTREE:<id> (...)": the agent's worktree (or agents/) is a
// symbolic link, so nothing is saved into it.
std::string linked_worktree_refusal(std::string_view self_id);

// ---- download payload -----------------------------------------------------

// The 12-line directive asking Self whether to catch up on a drifted project.
extern const std::string_view DRIFT_DIRECTIVE;

// "<memformat>\n" + text + "</memformat>\n\n".
std::string memformat_block(std::string_view memformat_text);
// Same project, and branch, head or machine moved (suppression not included).
bool project_drifted(const std::optional<Stamp>& stored, const Stamp& current);

// A stored file is never shown as absent: one that is not UTF-8 is shown
// with each bad byte as U+FFFD, one that can't be read is left out, and
// either way the download carries a "WARNING: ..." line naming the file. So
// does a drop it could not show or store (live::pending_sections).
struct Download {
    std::string payload;
    std::vector<std::string> warnings;
};

// The payload and its warnings; nothing when nothing is stored.
std::optional<Download> download(std::string_view self_id);
// download without the Pulse Log tail of its payload.
std::optional<Download> download_for_injection(std::string_view self_id);
// The payload alone of download and download_for_injection.
std::optional<std::string> download_payload(std::string_view self_id);
std::optional<std::string> download_payload_for_injection(std::string_view self_id);
// Cuts everything from the first line starting "## Pulse Log (gen".
std::string strip_pulse_log(std::string_view text);

// ---- drift suppression ----------------------------------------------------

std::expected<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project);
bool is_suppressed(std::string_view self_id, std::string_view project);
// `<home>/suppressions/<id>__<project>.marker` when both names hold only ASCII
// letters, digits, `_` and `-`; nothing (and nothing created) otherwise.
std::optional<std::filesystem::path> suppression_marker_path(std::string_view self_id,
                                                             std::string_view project);
// `<home>/suppressions`, created when missing (a failure is ignored).
std::filesystem::path suppressions_dir();

}  // namespace live::context
