// Pure text rules of the tracked store's commit subjects.
#include "common/tracked/text.hpp"

#include <utf8cpp/utf8.h>

namespace common::tracked::text {

namespace {

bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string cap_short_50(std::string_view body) {
    std::string_view first = body.substr(0, body.find('\n'));
    std::string valid = utf8::replace_invalid(std::string(first));
    std::u32string cps = utf8::utf8to32(valid);
    size_t b = 0, e = cps.size();
    while (b < e && is_unicode_space(cps[b]))
        ++b;
    while (e > b && is_unicode_space(cps[e - 1]))
        --e;
    std::u32string line = cps.substr(b, e - b);
    if (line.size() > 50) {
        line.resize(50);
        line.push_back(U'\u2026');
    }
    return utf8::utf32to8(line);
}

std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body) {
    std::string s;
    s.append(kind).append(": ").append(agent).append(" ").append(sub);
    std::string capped = cap_short_50(body);
    if (!capped.empty())
        s.append(" \u2014 ").append(capped);
    return s;
}

}  // namespace common::tracked::text
