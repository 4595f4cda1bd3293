/*
 * Small UTF-8 helpers over utf8cpp. They validate and repair byte strings, locate the first bad
 * byte, and trim Unicode white space by decoding code points from each end. They also cut at a
 * character boundary and split lines into views that copy nothing.
 */
#include "common/core/text.hpp"

#include <iterator>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

namespace common::core::text {

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is copied unchanged and skips the replacement pass.
    if (utf8::is_valid(bytes.begin(), bytes.end()))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(out), 0xFFFD);
    return out;
}

std::optional<std::string> utf8_fault(std::string_view bytes) {
    auto bad = utf8::find_invalid(bytes.begin(), bytes.end());
    if (bad == bytes.end())
        return std::nullopt;
    return fmt::format("byte 0x{:02x} at offset {}", static_cast<unsigned char>(*bad), bad - bytes.begin());
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_ws(std::string_view text) {
    auto begin = text.begin();
    auto end = text.end();
    try {
        while (begin != end) {
            auto it = begin;
            // utf8::next advances `it` past one code point and throws on an invalid sequence.
            // `begin` moves only once that code point has proved to be white space.
            if (!is_white_space(utf8::next(it, end)))
                break;
            begin = it;
        }
        while (end != begin) {
            auto it = end;
            // utf8::prior steps `it` back one code point but never below `begin`, so the trailing
            // scan cannot cross what the leading scan kept.
            if (!is_white_space(utf8::prior(it, begin)))
                break;
            end = it;
        }
    } catch (const utf8::exception&) {
        // An invalid sequence at either end is not white space: stop there.
    }
    return std::string_view(begin, end);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t cut = max_bytes;
    // This backs off over continuation bytes (10xxxxxx) until text[cut] is a lead byte. For "aé"
    // (61 C3 A9) with max 2, it lands on A9 and cuts to 1, giving "a".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // With no line feed left, the rest is the last line. A text ending in "\n" becomes empty
        // here, so no empty line follows it.
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        // For "a\r\nb\r", BeforeLf gives "a" and "b\r", because the last line has no line feed.
        // AtLineEnd gives "a" and "b".
        bool drop_cr = cr == CarriageReturn::AtLineEnd ||
                       (cr == CarriageReturn::BeforeLf && lf != std::string_view::npos);
        if (drop_cr && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace common::core::text
