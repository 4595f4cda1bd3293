#pragma once
// The transcript excerpt an echo commune is made from: the user's typed turns
// and the assistant's prose and reasoning past the commune cursor, the
// oldest of them that fit a byte budget, written as JSON lines to the file the
// summariser reads. A line too long for its share is cut, never the window:
// what does not fit waits for the next excerpt, and the excerpt says where in
// the transcript the next one begins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zor::echo::excerpt {

// Budget of one excerpt: small enough for the summariser's file reader to
// take in one read.
inline constexpr std::uint64_t EXCERPT_CAP_BYTES = 65536;
// What a long line keeps at least when the window is crowded, so a budget
// holds a number of turns however long they are (16 in the excerpt's budget).
inline constexpr std::uint64_t LINE_SHARE_BYTES = 4096;
// Below this share a line is not cut (the mark alone would fill it): a budget
// that small takes whole lines or none.
inline constexpr std::uint64_t MIN_CUT_BYTES = 64;

struct ExcerptStats {
    std::uint64_t kept_bytes = 0;        // written, each line with its line feed
    std::uint64_t kept_lines = 0;
    std::uint64_t unreadable_lines = 0;  // not UTF-8, or the read failed
    std::uint64_t cut_lines = 0;         // written cut, with the mark
    std::uint64_t left_lines = 0;        // kept lines that did not fit: for a later excerpt
    // Where the next excerpt of this transcript begins: at the first line
    // left, else past the last complete line read (a last line not yet
    // complete, no JSON without its line feed, waits there).
    std::uint64_t next_offset = 0;
    // The stamp of the last line written; none when none was.
    std::optional<std::int64_t> last_stamp = std::nullopt;
    bool operator==(const ExcerptStats&) const = default;
};

// Which lines of a transcript an excerpt may take: those that begin at or
// after `from_offset` and are stamped strictly after `after_epoch`.
struct Window {
    std::int64_t after_epoch = 0;
    std::uint64_t from_offset = 0;
    bool operator==(const Window&) const = default;
};

// The classified outcome of one extraction.
struct ExcerptSource {
    struct Ok {
        ExcerptStats stats;
    };
    struct Missing {};  // the transcript (or a directory on its path) is not there
    struct IoErr {
        std::string message;
    };
    std::variant<Ok, Missing, IoErr> value;

    struct Tag {
        std::uint64_t kept_bytes = 0;
        std::uint64_t kept_lines = 0;
        std::uint64_t unreadable_lines = 0;
        std::string_view tag;  // "ok", "missing", "io_err"
        bool operator==(const Tag&) const = default;
    };
    // The counts of Ok (zeros otherwise) and the tag text.
    Tag tag() const;
};

// Whether one transcript line (without its line break) belongs in the
// excerpt: a JSON object stamped strictly after `last_epoch` (whole seconds)
// that is a typed user turn or an assistant turn with text or thinking. A
// cursor below 0 counts as 0.
bool keep_line(std::string_view line, std::int64_t last_epoch);

// A JSON line cut to at most `limit` bytes (at least MIN_CUT_BYTES): every
// text value longer than the longest length that fits keeps its head (on a
// character boundary) and ends in cut_mark, so the line stays a JSON object
// with all its members; texts of up to 64 bytes (types, stamps, ids) stay
// whole. A line whose bulk is not long text, or that is no JSON, is cut as
// bytes instead, with the mark at its end.
std::string cut_line(std::string_view line, std::uint64_t limit);

// The mark a cut text ends with: " [... N bytes cut]".
std::string cut_mark(std::uint64_t cut_bytes);

// Reads `src_jsonl` once from `window.from_offset` and writes to `dst`
// (created or truncated, mode 0600), with "\n" line ends, the oldest lines
// keep_line accepts for `window.after_epoch` whose total fits `cap_bytes`:
// each line counts at most LINE_SHARE_BYTES toward the fit, and then the
// budget is shared out, the longest lines cut (cut_line) to the one length
// that fills it. From the first line that did not fit on, every line is left
// for a later excerpt (`next_offset`). A last line without its line feed that
// is no JSON is one still being written: it is neither read nor counted.
// Errors of opening the source (then `dst` is untouched) and of writing `dst`
// come back unchanged. A read failure counts as one unreadable line and ends
// the reading.
std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                             const std::filesystem::path& dst, Window window,
                                                             std::uint64_t cap_bytes);
// The whole transcript, lines stamped after `last_epoch`.
std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                             const std::filesystem::path& dst,
                                                             std::int64_t last_epoch, std::uint64_t cap_bytes);

// Ok for stats, Missing for "not found", IoErr with the message otherwise.
ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& result);

// Whether the outcome may move the commune cursor: Ok and IoErr yes, Missing
// no (the transcript may appear later).
bool should_bump_cursor(const ExcerptSource& source);

// The commune cursor of `self_id` as stored (decimal Unix seconds, blanks
// around allowed); 0 when the file is missing or holds anything else.
std::int64_t read_last_commune_epoch(std::string_view self_id);

}  // namespace zor::echo::excerpt
