#include "live/boot_spine.hpp"

#include <cstdint>

#include <utf8cpp/utf8.h>

namespace live::boot_spine {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point at [it, end); false on invalid UTF-8.
bool decode(const char*& it, const char* end, std::uint32_t& cp) {
    try {
        cp = utf8::next(it, end);
        return true;
    } catch (const utf8::exception&) {
        return false;
    }
}

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end) {
        const char* it = begin;
        std::uint32_t cp;
        if (!decode(it, end, cp) || !is_white_space(cp))
            break;
        begin = it;
    }
    while (end > begin) {
        const char* start = end - 1;
        while (start > begin && (static_cast<unsigned char>(*start) & 0xC0) == 0x80 && end - start < 4)
            --start;
        const char* it = start;
        std::uint32_t cp;
        if (!decode(it, end, cp) || it != end || !is_white_space(cp))
            break;
        end = start;
    }
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
    auto at = text.find(PSYCHE_DEAD_PREFIX);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + PSYCHE_DEAD_PREFIX.size());
    rest = rest.substr(0, rest.find_first_of("<\n"));
    rest = trim_unicode_space(rest);
    if (rest.empty())
        return std::nullopt;
    for (char c : rest)
        if (!is_id_char(c))
            return std::nullopt;
    return rest;
}

}  // namespace live::boot_spine
