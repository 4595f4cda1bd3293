#pragma once
// Self's drop files, `<project>/.claude/<self_id>-<kind>.md`, as their two
// consumers take them: the wrapper's file-drop arm and the pending sections of
// a context download. A drop is taken before it is read (renamed aside in its
// `.claude`, reached without following a link, to
// "<drop>.taken-p<pid>-t<epoch>-<UTC stamp>", a name that says which process
// took it and when), so text Self writes meanwhile makes a new drop instead
// of joining text already used; it is read once no writer holds it open, is
// removed only once its consumer has done with it, and goes back to its name
// when that failed. One whose writer keeps it open goes back to its name, or,
// when a new drop holds that name, waits as "<drop>.waiting-<UTC stamp>"
// until the name is free again. No lock is shared: a consumer that finds the
// drop gone skips it, and a taken drop is another's to recover only once the
// process its name gives is gone.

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
    // kept it open (it is back at its name, or waiting); else what the rename
    // or the read met.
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
/// Removes a taken drop its consumer has done with. Looked at once more
/// first: what a writer appended after the read (where no lease told of it)
/// goes to the drop's name as a new drop; the file stays when that failed.
/// Then a drop waiting for its name gets it.
std::error_code finish(const Taken& taken);
/// Sets a taken drop aside as "<drop>.<label>-<UTC stamp>"; the new name.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& taken,
                                                                const std::filesystem::path& drop,
                                                                std::string_view label);

// A taken drop whose consumer did not finish it (it was killed), or one
// waiting for its writer.
struct Leftover {
    std::string kind;  // "commune" or "signoff"
    std::filesystem::path taken;
    std::filesystem::path drop;  // the drop it was taken from
    bool waiting = false;        // never read: it waits for its writer
};

/// The drops of Self in `<project_dir>/.claude` taken by a process that is
/// gone (or by a build that did not name its taker), and those waiting, oldest
/// first. One whose taker lives (a context download at work) is not listed.
std::vector<Leftover> leftovers(const std::filesystem::path& project_dir, std::string_view self_id);
/// Takes a leftover as take() takes a drop: by a rename to a taken name of
/// this process (of two recoverers one gets it), read once its writers closed.
std::expected<Taken, Missed> take_leftover(const Leftover& left);

}  // namespace live::drop_file
