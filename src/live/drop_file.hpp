#pragma once
// Self's drop files, `<project>/.claude/<self_id>-<kind>.md`, as their two
// consumers take them: the wrapper's file-drop arm and the pending sections of
// a context download. A drop is taken before it is read (renamed aside in its
// `.claude`, reached without following a link), so text Self writes meanwhile
// makes a new drop instead of joining text already used; it is removed only
// once its consumer has done with it, and goes back to its name when that
// failed. No lock is shared: a consumer that finds the drop gone skips it.

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace live::drop_file {

/// "<self_id>-<kind>.md".
std::string drop_name(std::string_view self_id, std::string_view kind);
/// `<project_dir>/.claude/<self_id>-<kind>.md`.
std::filesystem::path drop_path(const std::filesystem::path& project_dir, std::string_view self_id,
                                std::string_view kind);

// A drop its consumer holds: its text is UTF-8.
struct Taken {
    std::filesystem::path drop;   // the name it was taken from
    std::filesystem::path taken;  // "<drop>.taken-<UTC stamp>", where it lies now
    std::string text;
    std::time_t written = 0;  // its last write
};

// A drop that was not taken, or was taken and could not be used.
struct Missed {
    // Why: ENOENT when it is gone; ELOOP, EINVAL or EPERM when it is no regular
    // file of ours, ENOTDIR when its `.claude` is a link, EBUSY when a writer
    // kept it open; else what the rename or the read met.
    std::error_code error;
    // Read, but not UTF-8: where it stops being ("byte 0xe9 at offset 3").
    std::optional<std::string> not_utf8;
    // Taken but unusable: it is set aside as "<drop>.unreadable-<UTC stamp>",
    // under a name no consumer takes; `kept` is where it lies, `aside_error`
    // why it is still taken when that rename failed.
    std::filesystem::path kept;
    std::error_code aside_error;

    bool gone() const { return error == std::errc::no_such_file_or_directory && kept.empty(); }
    /// Left where it is: never renamed.
    bool left_alone() const { return kept.empty(); }
    /// "set aside as <kept>" or "left as <kept> (<why>)", control characters escaped.
    std::string where() const;
};

/// Takes the drop at `drop` (see the top of this file) and reads it.
std::expected<Taken, Missed> take(const std::filesystem::path& drop);
/// Gives a taken drop its name back, unless a new drop holds it (EEXIST).
std::error_code put_back(const std::filesystem::path& taken, const std::filesystem::path& drop);
/// Removes a taken drop its consumer has done with.
std::error_code finish(const std::filesystem::path& taken);
/// Sets a taken drop aside as "<drop>.<label>-<UTC stamp>"; the new name.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& taken,
                                                                const std::filesystem::path& drop,
                                                                std::string_view label);

// A taken drop whose consumer did not finish it (it was killed).
struct Leftover {
    std::string kind;  // "commune" or "signoff"
    std::filesystem::path taken;
    std::filesystem::path drop;  // the drop it was taken from
};

/// The taken drops of Self in `<project_dir>/.claude`, oldest first.
std::vector<Leftover> leftovers(const std::filesystem::path& project_dir, std::string_view self_id);

}  // namespace live::drop_file
