#include "zor/echo/excerpt.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/json.hpp"

namespace zor::echo::excerpt {

namespace fs = std::filesystem;
using json = common::core::json::Json;

namespace {

bool has_item_type(const json& list, std::initializer_list<std::string_view> types) {
    return std::any_of(list.begin(), list.end(), [&](const json& item) {
        if (!item.is_object())
            return false;
        auto t = item.find("type");
        if (t == item.end() || !t->is_string())
            return false;
        const auto& s = t->get_ref<const std::string&>();
        return std::find(types.begin(), types.end(), s) != types.end();
    });
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Deeper documents are cut as bytes: rewriting one would recurse that deep.
constexpr std::size_t CUT_JSON_DEPTH = 128;
// Texts this short (a type, a stamp, an id) are never cut, so a cut line is
// still the kind of line it was.
constexpr std::size_t SHORT_TEXT_BYTES = 64;

// The whole-second stamp of a line keep_line accepts.
std::optional<std::int64_t> kept_stamp(std::string_view line, std::int64_t last_epoch) {
    auto parsed = common::core::json::parse_strict(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const json& doc = *parsed;
    auto ts = doc.find("timestamp");
    if (ts == doc.end() || !ts->is_string())
        return std::nullopt;
    // A stamp that is no RFC 3339 instant, or lies before 1970, never counts as new.
    const auto stamp = common::core::time::parse_rfc3339(ts->get_ref<const std::string&>());
    if (!stamp || *stamp <= std::max<std::int64_t>(last_epoch, 0))
        return std::nullopt;

    std::string type;
    if (auto t = doc.find("type"); t != doc.end() && t->is_string())
        type = t->get<std::string>();
    const json::json_pointer content_ptr("/message/content");
    const json* content = doc.contains(content_ptr) ? &doc.at(content_ptr) : nullptr;

    bool keep = false;
    if (type == "user") {
        // Tool results come back as user turns; they are not the user's words.
        keep = content && (content->is_string() || content->is_object() ||
                           (content->is_array() && !has_item_type(*content, {"tool_result"})));
    } else if (type == "assistant") {
        keep = content && content->is_array() && has_item_type(*content, {"text", "thinking"});
    }
    if (!keep)
        return std::nullopt;
    return *stamp;
}

// Every text value inside `value` longer than `keep` bytes: its head and the mark.
void cut_texts(json& value, std::size_t keep) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.size() <= keep)
            return;
        const std::size_t head = common::core::text::utf8_prefix(text, keep).size();
        const std::string mark = cut_mark(text.size() - head);
        text.resize(head);
        text += mark;
    } else if (value.is_structured()) {
        for (auto& item : value)
            cut_texts(item, keep);
    }
}

// A kept line, as the excerpt holds it until it is written.
struct Held {
    std::int64_t stamp = 0;
    std::uint64_t offset = 0;  // where the line starts in the source
    std::uint64_t size = 0;    // without its line end
    // None for a line past the whole budget: it is read again when written.
    std::optional<std::string> text;
    std::size_t fingerprint = 0;  // of a line read again, to know it is the same
};

// The one length that every line may keep so that `lines`, each with its line
// feed, fill `cap_bytes`: the longest are cut to it, the rest stay whole. None
// when everything fits whole.
std::optional<std::uint64_t> shared_length(const std::vector<Held>& lines, std::uint64_t cap_bytes) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& h : lines) {
        sizes.push_back(h.size);
        total += h.size + 1;
    }
    if (total <= cap_bytes)
        return std::nullopt;
    std::sort(sizes.begin(), sizes.end());
    const std::uint64_t room = cap_bytes - lines.size();  // every line holds at least one byte of budget
    std::uint64_t whole = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint64_t each = (room - whole) / (sizes.size() - i);
        if (each < sizes[i])
            return each;
        whole += sizes[i];
    }
    return std::nullopt;
}

// A held line again from the source, as it was read.
std::expected<std::string, std::error_code> read_again(std::FILE* src, const Held& h) {
    std::string text(static_cast<std::size_t>(h.size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(::fileno(src), text.data() + got, text.size() - got, static_cast<off_t>(h.offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // A transcript only grows; one rewritten under us is not the window we counted.
    if (got != text.size() || std::hash<std::string_view>{}(text) != h.fingerprint)
        return std::unexpected(std::make_error_code(std::errc::io_error));
    return text;
}

}  // namespace

ExcerptSource::Tag ExcerptSource::tag() const {
    if (const auto* ok = std::get_if<Ok>(&value))
        return {ok->stats.kept_bytes, ok->stats.kept_lines, ok->stats.unreadable_lines, "ok"};
    if (std::holds_alternative<Missing>(value))
        return {0, 0, 0, "missing"};
    return {0, 0, 0, "io_err"};
}

bool keep_line(std::string_view line, std::int64_t last_epoch) {
    return kept_stamp(line, last_epoch).has_value();
}

std::string cut_mark(std::uint64_t cut_bytes) {
    return fmt::format(" [... {} bytes cut]", cut_bytes);
}

std::string cut_line(std::string_view line, std::uint64_t limit) {
    if (line.size() <= limit)
        return std::string(line);
    if (!common::core::json::nests_deeper_than(line, CUT_JSON_DEPTH)) {
        if (auto doc = common::core::json::parse_strict(line); doc && doc->is_structured()) {
            auto fitted = [&](std::size_t keep) -> std::optional<std::string> {
                json copy = *doc;
                cut_texts(copy, keep);
                std::string text = common::core::json::dump_compact(copy);
                if (text.size() > limit)
                    return std::nullopt;
                return text;
            };
            // The longest head that every text may keep: found by halving.
            if (auto best = fitted(SHORT_TEXT_BYTES)) {
                std::size_t lo = SHORT_TEXT_BYTES;
                std::size_t hi = line.size();
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo + 1) / 2;
                    if (auto text = fitted(mid)) {
                        lo = mid;
                        best = std::move(text);
                    } else {
                        hi = mid - 1;
                    }
                }
                return std::move(*best);
            }
        }
    }
    // The mark of the whole line is as long as any shorter cut's.
    const std::size_t room = limit - std::min<std::uint64_t>(limit, cut_mark(line.size()).size());
    const std::string_view head = common::core::text::utf8_prefix(line, room);
    return std::string(head) + cut_mark(line.size() - head.size());
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const fs::path& src_jsonl, const fs::path& dst,
                                                             Window window, std::uint64_t cap_bytes) {
    auto fd = common::core::files::open_regular_file(src_jsonl);
    if (!fd)
        return std::unexpected(fd.error());
    std::unique_ptr<std::FILE, FileCloser> src(::fdopen(*fd, "rb"));
    if (!src) {
        int err = errno;
        ::close(*fd);
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (window.from_offset > 0 && ::fseeko(src.get(), static_cast<off_t>(window.from_offset), SEEK_SET) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));

    // What a line counts toward the fit: its share at most, when lines can be cut.
    const std::uint64_t share = std::min(LINE_SHARE_BYTES, cap_bytes > 0 ? cap_bytes - 1 : 0);
    const bool cutting = share >= MIN_CUT_BYTES;
    auto least = [&](std::uint64_t size) { return (cutting ? std::min(size, share) : size) + 1; };

    ExcerptStats stats;
    stats.next_offset = window.from_offset;
    std::vector<Held> held;
    std::uint64_t counted = 0;
    char* buf = nullptr;
    std::size_t cap = 0;
    while (true) {
        const off_t at = ::ftello(src.get());
        errno = 0;
        ssize_t n = ::getline(&buf, &cap, src.get());
        if (n < 0) {
            // A failing device would fail again at the same place: count it once and stop.
            if (std::ferror(src.get()))
                ++stats.unreadable_lines;
            break;
        }
        std::string_view line(buf, static_cast<std::size_t>(n));
        const bool ended = !line.empty() && line.back() == '\n';
        if (ended)
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const bool valid = utf8::is_valid(line.begin(), line.end());
        // The CLI writes a line and then its line feed: without one, a line
        // that is no JSON yet is still being written, and waits here.
        if (!ended && !(valid && common::core::json::parse_strict(line)))
            break;
        const std::uint64_t after = static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(n);
        if (stats.left_lines == 0)
            stats.next_offset = after;
        if (!valid) {
            ++stats.unreadable_lines;
            continue;
        }
        const auto stamp = kept_stamp(line, window.after_epoch);
        if (!stamp)
            continue;
        // Oldest first: once one line does not fit, the rest of the window
        // waits too, and the next excerpt begins at it.
        if (stats.left_lines == 0 && counted + least(line.size()) <= cap_bytes) {
            counted += least(line.size());
            const bool in_memory = line.size() <= cap_bytes;
            held.push_back({*stamp, static_cast<std::uint64_t>(at), line.size(),
                            in_memory ? std::optional<std::string>(line) : std::nullopt,
                            in_memory ? 0 : std::hash<std::string_view>{}(line)});
        } else {
            if (stats.left_lines == 0)
                stats.next_offset = static_cast<std::uint64_t>(at);
            ++stats.left_lines;
        }
    }
    std::free(buf);

    const std::optional<std::uint64_t> limit = shared_length(held, cap_bytes);
    std::string text;
    for (const auto& h : held) {
        std::string again;
        if (!h.text) {
            auto read = read_again(src.get(), h);
            if (!read)
                return std::unexpected(read.error());
            again = std::move(*read);
        }
        const std::string_view line = h.text ? std::string_view(*h.text) : std::string_view(again);
        if (limit && line.size() > *limit) {
            text += cut_line(line, *limit);
            ++stats.cut_lines;
        } else {
            text += line;
        }
        text += '\n';
    }
    if (auto ec = common::core::files::write_private_file(dst, text, common::core::files::WriteMode::Truncate))
        return std::unexpected(ec);
    stats.kept_bytes = text.size();
    stats.kept_lines = held.size();
    if (!held.empty())
        stats.last_stamp = held.back().stamp;
    return stats;
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const fs::path& src_jsonl, const fs::path& dst,
                                                             std::int64_t last_epoch, std::uint64_t cap_bytes) {
    return extract_excerpt(src_jsonl, dst, Window{last_epoch, 0}, cap_bytes);
}

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& result) {
    if (result)
        return {ExcerptSource::Ok{*result}};
    if (result.error() == std::errc::no_such_file_or_directory)
        return {ExcerptSource::Missing{}};
    return {ExcerptSource::IoErr{result.error().message()}};
}

bool should_bump_cursor(const ExcerptSource& source) {
    return !std::holds_alternative<ExcerptSource::Missing>(source.value);
}

std::int64_t read_last_commune_epoch(std::string_view self_id) {
    auto text = common::core::files::read_file(common::core::kivery::last_commune_epoch_path(self_id));
    if (!text)
        return 0;
    std::string_view digits = common::core::text::trim_ws(*text);
    std::int64_t epoch = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return 0;
    return epoch;
}

}  // namespace zor::echo::excerpt
