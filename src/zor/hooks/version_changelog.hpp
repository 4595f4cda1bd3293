#pragma once
// The version reminder: the last plugin version the user acknowledged (the
// sentinel `last-seen-version.json` in the home root), the plugin's
// CHANGELOG.md with its "## [X.Y.Z] - YYYY-MM-DD" headings, the
// <zoz-version-changelog> block that asks the agent to offer the changelog,
// and `zor version-remind OLD`, which rolls the sentinel back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "common/core/version.hpp"

namespace zor::hooks::version_changelog {

inline constexpr std::string_view OVERRIDE_ENV = "ZOZ_OVERRIDE_PKG_VERSION";
inline constexpr std::string_view SENDER = "version-change";
inline constexpr std::string_view CHANGELOG_FILE = "CHANGELOG.md";

using SemverTriple = common::core::version::Version;

struct ChangelogEntry {
    SemverTriple version;
    std::string date;   // "YYYY-MM-DD", digits not checked as a calendar date
    std::string body;   // lines up to the next heading, joined by "\n"
    std::size_t line = 0;  // 1-based line of the heading
    friend bool operator==(const ChangelogEntry&, const ChangelogEntry&) = default;
};

// The build's version, or ZOZ_OVERRIDE_PKG_VERSION when set, non-empty and
// valid UTF-8 (returned unchanged). `zor --version` does not follow the override.
std::string current_version();

// Exactly three non-empty runs of ASCII digits joined by dots; nothing else.
bool is_plain_semver(std::string_view text);
// The triple of a plain version whose parts each fit 32 bits.
std::optional<SemverTriple> parse_semver_tuple(std::string_view text);

// The sentinel's `version` when the file holds a JSON object whose `version`
// is a plain-version string; nothing otherwise.
std::optional<std::string> read_sentinel();
// Replaces the sentinel with {"version":"<version>"} (inserted unescaped).
std::expected<void, std::error_code> write_sentinel(std::string_view version);

// One changelog line as a version heading: (triple, date) or nothing.
std::optional<std::pair<SemverTriple, std::string>> parse_h2(std::string_view line);
// Every version section in file order; text before the first heading is ignored.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// Entries with low < version <= high, lowest version first (stable for equals).
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries, SemverTriple low,
                                                    SemverTriple high);

// $CLAUDE_PLUGIN_ROOT/CHANGELOG.md when the variable is usable and the file is regular.
std::optional<std::filesystem::path> changelog_path();
// Its text, when it reads, is valid UTF-8 and is at most io::MAX_CLI_FILE_BYTES
// (a larger one is not read, with one warning line on standard error).
std::optional<std::string> read_changelog();

// The <zoz-version-changelog> block; a pure formatter (no clamping, no files).
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date, const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool changelog_resolved);

// What the version check would show, with nothing moved: the block for the
// move from the sentinel's version to the installed one. Nothing on a first
// run or for a damaged sentinel (both record the installed version
// silently), an unchanged version, or a version that is not plain.
struct VersionChange {
    std::string old_version;
    std::string new_version;
    std::string block;
};
std::optional<VersionChange> version_change_to_show();

// The version check, under the lock of the sentinel ("<sentinel>.lock"):
// queues the block for `target` as a message from "version-change", and
// then moves the sentinel to the installed version. A check killed in
// between shows the block again at the next check; a block that could not
// be delivered, or a sentinel that can't be written, leaves the sentinel
// where it was (nothing shown). True when nothing was delivered, false when
// it was.
bool version_prompt(std::string_view target);

// `version-remind OLD`: 0 after rolling the sentinel back to OLD; 1 with an
// "error: ..." line on standard error for a version that is not plain or a
// failed write.
int run_version_remind(std::string_view old_version);
int run(const cli::commands::Commands::VersionRemind& args);

}  // namespace zor::hooks::version_changelog
