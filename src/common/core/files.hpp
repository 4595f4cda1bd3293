#pragma once
// Small file helpers shared across the system.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace common::core::files {

// The one way the system opens a file to read it: without following a final
// symbolic link (ELOOP) and without blocking on a FIFO, and only when what was
// opened is a regular file (EINVAL otherwise), so a link or FIFO planted in
// the tree neither leads us out of it nor hangs us. The caller owns the
// descriptor (close-on-exec).
std::expected<int, std::error_code> open_regular_file(const std::filesystem::path& path);

// Whole file as bytes (opened as open_regular_file does), or the system's
// error of opening or reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The same for a file of at most `max_bytes`: a larger one is refused (EFBIG)
// by its size before anything is read, and one that grows past the bound
// while it is read stops there, so a huge or endless file costs nothing.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// What tells one state of a file from another: the file itself, its size
// and its write and change times. A writer that replaces it (a new file) or
// writes into it changes one of them.
struct FileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    struct timespec mtime{}, ctime{};
    bool operator==(const FileStamp& other) const;
};
FileStamp stamp_of(const struct stat& st);

// read_file with at most `max_bytes`, and the stamp of the file that was read,
// taken before its first byte: a write during the read changes the stamp.
struct StampedText {
    std::string text;
    FileStamp stamp;
};
std::expected<StampedText, std::error_code> read_stamped(const std::filesystem::path& path, std::size_t max_bytes);

// A file the user named on the command line (`--message-file`): opening it is
// the job, so links are followed and a pipe such as `<(...)` or /dev/stdin is
// read to its end; only a directory is refused (EISDIR).
std::expected<std::string, std::error_code> read_named_input(const std::filesystem::path& path);

// True when `path` names a regular file itself (not through a symbolic link)
// owned by the effective user. Files that other users or links could plant
// (drop files, legacy records) are read only when this holds.
bool is_own_regular_file(const std::filesystem::path& path);

// read_file, but only for a file of the effective user: EPERM when another
// user owns it.
std::expected<std::string, std::error_code> read_own_regular_file(const std::filesystem::path& path);
std::expected<std::string, std::error_code> read_own_regular_file(const std::filesystem::path& path,
                                                                  std::size_t max_bytes);
// read_own_regular_file, but also EPERM when group or others may read or
// write it: what anyone else could have written is no proof of anything.
std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& path);

// Renames `path` to "<path>.unreadable-<UTC stamp>" (with "-2", "-3", ...
// when that name is taken; never over another file), so a file its reader
// could not use survives for a person to recover. Returns the new name.
std::expected<std::filesystem::path, std::error_code> move_aside_unreadable(const std::filesystem::path& path);
// The same rename to "<base>.<label>-<UTC stamp>" beside it, `base` being the
// file's own name unless given; the entry itself is renamed (a link as a link)
// in its directory reached without following a link.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 std::string_view label,
                                                                 std::string_view base = {});
// A file taken from where others write it: what they write once it is taken
// makes a new file instead of joining text already read.
struct TakenFile {
    std::filesystem::path path;  // where it lies now
    std::string data;
    std::time_t mtime = 0;  // its last write
};
struct TakeFailure {
    std::error_code error;
    std::filesystem::path taken;  // where it lies when it was taken but not read; empty when not taken
};
// Renames `path`, a regular file of the effective user (a link is refused:
// ELOOP; what is no regular file: EINVAL; another user's: EPERM; a linked
// directory: ENOTDIR), to "<base>.<label>-<UTC stamp>" as move_aside does,
// then reads it by that name in the same directory descriptor, once no one
// holds it open for writing: a writer that opened it before still writes into
// it. That is told by a read lease; where the file system grants none (NFS),
// by the file lying unchanged (size, write and change times) for a second,
// which a writer pausing longer than that defeats: its user looks again
// after its use. One still held open (or still written) after two seconds
// more is left taken and unread (EBUSY), for its user to give back. ENOENT
// when it is gone.
std::expected<TakenFile, TakeFailure> take_own_file(const std::filesystem::path& path, std::string_view label,
                                                    std::string_view base = {});
/// For tests: take as on a file system that grants no read lease.
void refuse_leases_for_testing(bool refuse);
// Renames the entry `path` itself to `new_name` in the same directory (reached
// as move_aside does), never over another file: EEXIST when that name is taken.
std::error_code rename_beside(const std::filesystem::path& path, std::string_view new_name);

// Writes all of `data` to `fd`, retrying short writes and EINTR; 0 or errno.
int write_all(int fd, std::string_view data);

// AppendLine appends on a line of its own: after a line feed of its own when
// the file does not end with one, so the file's last line stays whole.
// CreateNew makes the file and refuses one that is there (EEXIST): a name
// only its maker writes.
enum class WriteMode { Truncate, Append, AppendLine, CreateNew };

// Creates (0600) or opens `path` without following a final link and without
// blocking on a FIFO, refuses what is no regular file (EINVAL) or is another
// user's (EPERM), then replaces or appends `text`. Not atomic: for files whose
// loss matters use common::core::kivery::atomic_write_string. An append is
// whole or undone: one that fails midway (a full disk, a file-size limit) is
// cut off again while the file still ends with it, so no part line stays for
// a reader (or a later append) to meet. Returns an empty error on success.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view text, WriteMode mode);

// Replaces the existing regular file `path` (the entry itself, not a link's
// target) whole: `text` goes to a fresh private file beside it, on disk before
// it is renamed over the old one (kivery::atomic_write_in), so a reader, a
// kill, a full disk or a file-size limit leaves the old text or the new, never
// a mix. The file keeps its permission bits. Left as it is: a link (ELOOP),
// what is no regular file (EINVAL), another user's file (EPERM), one whose
// mode forbids its owner (or us) to write it (EACCES), one with more hard
// links than this name (EMLINK: the rename would part them). Writers of the
// same file share a lock of the caller's, under which they read it too. With
// `read_as`, the stamp of the file the text was made from, a file that is no
// longer in that state just before the rename (another writer saved it
// meanwhile, without the lock) is left as that writer left it: ESTALE.
std::error_code replace_whole(const std::filesystem::path& path, std::string_view text,
                              const std::optional<FileStamp>& read_as = std::nullopt);

}  // namespace common::core::files
