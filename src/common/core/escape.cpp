#include "common/core/escape.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

namespace common::core::escape {

namespace {

enum class Extra { None, QuoteAndControls, QuoteAndControlsLineFeedBr };

bool is_c1_second_byte(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

// The length of the well-formed UTF-8 sequence that starts at `at` (no
// overlong form, no surrogate, nothing past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    auto it = text.begin() + static_cast<std::ptrdiff_t>(at);
    auto next = it;
    if (utf8::internal::validate_next(next, text.end()) != utf8::internal::UTF8_OK)
        return 0;
    return static_cast<std::size_t>(next - it);
}

// One pass over the bytes: each is its entity or stays as it is. The entities
// hold no byte that another rule would rewrite, so the order of rules is moot.
// Control characters (C0 but the tab, DEL, and the C1 range U+0080..U+009F,
// two bytes in UTF-8) become "&#N;".
std::string escape(std::string_view text, Extra extra) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        default: break;
        }
        if (extra == Extra::None) {
            out += ch;
        } else if (ch == '"') {
            out += "&quot;";
        } else if (extra == Extra::QuoteAndControlsLineFeedBr && ch == '\n') {
            out += "<br>";
        } else if ((c < 0x20 && ch != '\t') || c == 0x7F) {
            out += fmt::format("&#{};", static_cast<int>(c));
        } else if (c == 0xC2 && i + 1 < text.size() && is_c1_second_byte(static_cast<unsigned char>(text[i + 1]))) {
            out += fmt::format("&#{};", static_cast<int>(static_cast<unsigned char>(text[++i])));
        } else {
            out += ch;
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool is_control(unsigned n) { return n < 0x20 || (n >= 0x7F && n <= 0x9F); }

// "&#N;" of a control character back to the character (UTF-8 for C1).
std::string unescape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with("&#")) {
            auto semi = text.find(';', i + 2);
            auto digits = text.substr(i + 2, semi == std::string_view::npos ? 0 : semi - i - 2);
            if (!digits.empty() && digits.size() <= 3 &&
                digits.find_first_not_of("0123456789") == std::string_view::npos) {
                unsigned n = static_cast<unsigned>(std::stoul(std::string(digits)));
                if (is_control(n)) {
                    if (n >= 0x80)
                        out.push_back(static_cast<char>(0xC2));
                    out.push_back(static_cast<char>(n));
                    i = semi + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

// Characters a reader would not see for what they are: controls, format
// and separator characters, and marks that combine with the quote before them.
bool needs_code_escape(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return true;
    static constexpr std::pair<std::uint32_t, std::uint32_t> ranges[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x180B, 0x180F}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF},
        {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},
        {0xE0000, 0xE0FFF},
    };
    for (auto [lo, hi] : ranges)
        if (cp >= lo && cp <= hi)
            return true;
    return false;
}

}  // namespace

std::string escape_xml(std::string_view text) { return escape(text, Extra::None); }

std::string event_attr_escape(std::string_view text) { return escape(text, Extra::QuoteAndControls); }

std::string event_body_escape(std::string_view text) { return escape(text, Extra::QuoteAndControlsLineFeedBr); }

// Control characters first and the ampersand last, so unescaping undoes
// event_attr_escape exactly (an escaped "&#13;" reads "&amp;#13;").
std::string event_attr_unescape(std::string_view text) {
    std::string out = unescape_controls(text);
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&amp;", "&");
    return out;
}

std::string control_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The tab too: raw, it reads as a blank and hides what was given.
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<int>(c));
        } else if (c < 0x80) {
            out += text[i];
        } else if (c == 0xC2 && i + 1 < text.size() && is_c1_second_byte(static_cast<unsigned char>(text[i + 1]))) {
            out += fmt::format("\\u{:04x}", static_cast<int>(static_cast<unsigned char>(text[++i])));
        } else if (auto n = utf8_sequence_at(text, i); n > 0) {
            out.append(text.substr(i, n));
            i += n - 1;
        } else {
            // A byte that is no part of a UTF-8 character: raw, it would
            // reach a terminal or log as whatever that makes of it.
            out += fmt::format("\\x{:02x}", static_cast<int>(c));
        }
    }
    return out;
}

std::string event_body_unescape(std::string_view text) {
    std::string out(text);
    replace_all(out, "<br>", "\n");
    return event_attr_unescape(out);
}

std::string quoted(std::string_view text, Quoting how) {
    std::string out = "\"";
    auto it = text.begin();
    while (it != text.end()) {
        const auto start = it;
        std::uint32_t c;
        bool invalid = false;
        if (how == Quoting::Visible) {
            try {
                c = utf8::next(it, text.end());
            } catch (const utf8::exception&) {
                it = start + 1;
                c = 0xFFFD;
                invalid = true;
            }
        } else {
            c = static_cast<unsigned char>(*it++);
        }
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (how == Quoting::Visible && c == 0)
            out += "\\0";
        else if ((how == Quoting::Controls && (c < 0x20 || c == 0x7F)) ||
                 (how == Quoting::Visible && needs_code_escape(c)))
            out += fmt::format("\\u{{{:x}}}", c);
        else if (invalid)
            out += "\xEF\xBF\xBD";
        else
            out.append(start, it);
    }
    return out + '"';
}

}  // namespace common::core::escape
