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

}  // namespace

std::string event_attr_escape(std::string_view text) {
    return replace_in_turn(text, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}});
}

std::string event_body_escape(std::string_view text) {
    std::string out = event_attr_escape(text);
    replace_all(out, "\n", "<br>");
    return out;
}

// The ampersand goes last, so unescaping undoes event_attr_escape exactly.
std::string event_attr_unescape(std::string_view text) {
    return replace_in_turn(text, {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}});
}

}  // namespace common::core::escape
