#pragma once
// The transcript excerpt an echo commune is made from: the user's typed turns
// and the assistant's prose and reasoning newer than the commune cursor, cut
// to the newest lines that fit a byte budget, written as JSON lines to the
// file the summariser reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zor::echo::excerpt {

// Budget of one excerpt: small enough for the summariser's file reader to
// take in one read.
inline constexpr std::uint64_t EXCERPT_CAP_BYTES = 65536;

struct ExcerptStats {
    std::uint64_t kept_bytes = 0;        // written, each line with its line feed
    std::uint64_t kept_lines = 0;
    std::uint64_t unreadable_lines = 0;  // not UTF-8, or the read failed
    bool operator==(const ExcerptStats&) const = default;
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

// Reads `src_jsonl` once, keeps the lines keep_line accepts, drops the oldest
// until the rest (with line feeds) fits `cap_bytes`, and writes them to `dst`
// (created or truncated, mode 0600) with "\n" line ends. Errors of opening the
// source (then `dst` is untouched) and of writing `dst` come back unchanged.
// A read failure counts as one unreadable line and ends the reading.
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
