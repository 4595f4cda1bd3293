/*
 * Turns a JSONL transcript into the file an echo commune reads: keep_line accepts only JSON
 * objects stamped after the cursor that are typed user turns or assistant turns with text or
 * thinking. extract_excerpt streams the source line by line and holds the accepted lines in a
 * queue whose byte total is brought back under the budget after each addition, then writes the
 * queue whole to the destination. classify_excerpt sorts the result into Ok, Missing or IoErr,
 * which tag and should_bump_cursor read; read_last_commune_epoch supplies the stored cursor.
 */
#include "zor/echo_excerpt.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/types.hpp"

namespace zor::echo_excerpt {

namespace fs = std::filesystem;
using json = common::core::types::Json;

namespace {

// True when any object item of the list has a string "type" equal to one of the given names; items
// that are not objects or lack a string type never match.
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

}  // namespace

ExcerptSource::Tag ExcerptSource::tag() const {
    if (const auto* ok = std::get_if<Ok>(&value))
        return {ok->stats.kept_bytes, ok->stats.kept_lines, ok->stats.unreadable_lines, "ok"};
    if (std::holds_alternative<Missing>(value))
        return {0, 0, 0, "missing"};
    return {0, 0, 0, "io_err"};
}

bool keep_line(std::string_view line, std::int64_t last_epoch) {
    auto parsed = common::core::types::parse_json_strict(line);
    if (!parsed || !parsed->is_object())
        return false;
    const json& doc = *parsed;
    auto ts = doc.find("timestamp");
    if (ts == doc.end() || !ts->is_string())
        return false;
    // A stamp that is no RFC 3339 instant, or lies before 1970, never counts as new.
    const auto stamp = common::core::time::parse_rfc3339(ts->get_ref<const std::string&>());
    // The cursor is clamped to 0 and the comparison is strict: with a cursor of 100, a line
    // stamped at second 100 is dropped and one at 101 is kept.
    if (!stamp || *stamp <= std::max<std::int64_t>(last_epoch, 0))
        return false;

    std::string type;
    if (auto t = doc.find("type"); t != doc.end() && t->is_string())
        type = t->get<std::string>();
    const json::json_pointer content_ptr("/message/content");
    const json* content = doc.contains(content_ptr) ? &doc.at(content_ptr) : nullptr;

    if (type == "user") {
        if (!content)
            return false;
        if (content->is_string() || content->is_object())
            return true;
        // Tool results come back as user turns; they are not the user's words.
        if (content->is_array())
            return !has_item_type(*content, {"tool_result"});
        return false;
    }
    if (type == "assistant")
        return content && content->is_array() && has_item_type(*content, {"text", "thinking"});
    return false;
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const fs::path& src_jsonl, const fs::path& dst,
                                                             std::int64_t last_epoch, std::uint64_t cap_bytes) {
    // The "e" mode flag opens with close-on-exec in glibc; on failure errno is read at once,
    // before dst has been touched.
    std::unique_ptr<std::FILE, FileCloser> src(std::fopen(src_jsonl.c_str(), "rbe"));
    if (!src)
        return std::unexpected(std::error_code(errno, std::generic_category()));

    ExcerptStats stats;
    std::deque<std::string> kept;
    std::uint64_t total = 0;
    char* buf = nullptr;
    std::size_t cap = 0;
    while (true) {
        errno = 0;
        // getline allocates and grows buf across calls, and buf is freed once after the loop; a
        // negative n means end of file or a read error.
        ssize_t n = ::getline(&buf, &cap, src.get());
        if (n < 0) {
            // A failing device would fail again at the same place: count it once and stop.
            if (std::ferror(src.get()))
                ++stats.unreadable_lines;
            break;
        }
        std::string_view line(buf, static_cast<std::size_t>(n));
        // The line feed and then one carriage return are stripped, so CRLF lines reach the parser
        // the same as LF ones.
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!utf8::is_valid(line.begin(), line.end())) {
            ++stats.unreadable_lines;
            continue;
        }
        if (keep_line(line, last_epoch)) {
            kept.emplace_back(line);
            total += line.size() + 1;
            // Whole lines go, oldest first, so no character is ever split. A
            // line dropped now would be dropped at the end as well (later
            // lines only add to the total), so memory stays near the budget.
            while (total > cap_bytes && !kept.empty()) {
                // The min keeps the unsigned total from wrapping below zero. A single line larger
                // than the whole budget pops itself, leaving the queue empty. With a budget of
                // 100, lines of 60 and 50 bytes give totals of 61 and then 112, so the first line
                // goes and 51 remain.
                total -= std::min<std::uint64_t>(total, kept.front().size() + 1);
                kept.pop_front();
            }
        }
    }
    std::free(buf);

    std::string text;
    text.reserve(static_cast<std::size_t>(total));
    for (const auto& k : kept) {
        text += k;
        text += '\n';
    }
    // An empty queue still truncates dst to an empty file; a write error returns without the
    // stats.
    if (auto ec = common::core::files::write_private_file(dst, text, common::core::files::WriteMode::Truncate))
        return std::unexpected(ec);
    stats.kept_bytes = text.size();
    stats.kept_lines = kept.size();
    return stats;
}

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& result) {
    if (result)
        return {ExcerptSource::Ok{*result}};
    // Only ENOENT maps to Missing; every other error keeps only its message text.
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
    // Trailing characters, an empty file or a value out of int64 range all give 0; from_chars
    // accepts a leading minus, so a negative cursor comes back as stored.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return 0;
    return epoch;
}

}  // namespace zor::echo_excerpt
