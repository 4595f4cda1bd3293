#include "common/core/escape.hpp"

#include <fmt/format.h>

namespace common::core::escape {

namespace {

enum class Extra { None, Quote, QuoteAndControls, QuoteAndLineFeed };

// One pass over the bytes: each is its entity or stays as it is. The entities
// hold no byte that another rule would rewrite, so the order of rules is moot.
std::string escape(std::string_view text, Extra extra) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        default: break;
        }
        if (extra != Extra::None && ch == '"') {
            out += "&quot;";
        } else if (extra == Extra::QuoteAndLineFeed && ch == '\n') {
            out += "<br>";
        } else if (extra == Extra::QuoteAndControls && ((c < 0x20 && ch != '\t') || c == 0x7F)) {
            out += fmt::format("&#{};", static_cast<int>(c));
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

}  // namespace

std::string xml_text_escape(std::string_view text) { return escape(text, Extra::None); }

std::string event_attr_escape(std::string_view text) { return escape(text, Extra::Quote); }

std::string attr_line_escape(std::string_view text) { return escape(text, Extra::QuoteAndControls); }

std::string event_body_escape(std::string_view text) { return escape(text, Extra::QuoteAndLineFeed); }

// The ampersand goes last, so unescaping undoes event_attr_escape exactly.
std::string event_attr_unescape(std::string_view text) {
    std::string out(text);
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&amp;", "&");
    return out;
}

}  // namespace common::core::escape
