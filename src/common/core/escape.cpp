#include "common/core/escape.hpp"

#include <initializer_list>
#include <utility>

namespace common::core::escape {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

using Replacements = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Whole-text passes, one per pair, in order.
std::string replace_in_turn(std::string_view text, Replacements passes) {
    std::string out(text);
    for (auto [from, to] : passes)
        replace_all(out, from, to);
    return out;
}

bool is_c1_second_byte(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

// Control characters as "&#N;"; a line feed as `line_feed`. Runs after the
// entity passes, so the ampersands it writes are not escaped again.
std::string escape_controls(std::string_view text, std::string_view line_feed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out.append(line_feed);
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out.append("&#").append(std::to_string(c)).push_back(';');
        } else if (c == 0xC2 && i + 1 < text.size() && is_c1_second_byte(static_cast<unsigned char>(text[i + 1]))) {
            out.append("&#").append(std::to_string(static_cast<unsigned char>(text[++i]))).push_back(';');
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool is_control(unsigned long n) { return n < 0x20 || (n >= 0x7F && n <= 0x9F); }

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
                unsigned long n = std::stoul(std::string(digits));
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

std::string entities(std::string_view text) {
    return replace_in_turn(text, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}});
}

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape_controls(entities(text), "&#10;"); }

std::string event_body_escape(std::string_view text) { return escape_controls(entities(text), "<br>"); }

// Control characters first and the ampersand last, so unescaping undoes
// event_attr_escape exactly (an escaped "&#13;" reads "&amp;#13;").
std::string event_attr_unescape(std::string_view text) {
    return replace_in_turn(unescape_controls(text), {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}});
}

}  // namespace common::core::escape
