#include "live/wrapper/markers.hpp"

#include <algorithm>
#include <optional>

#include "common/core/text.hpp"

namespace live::wrapper::markers {

namespace {

constexpr std::size_t MAX_TYPE = 32;

bool type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The TYPE of a line that is exactly `[TYPE]` (or `[/TYPE]` when `closing`),
// white space around it aside.
std::optional<std::string_view> tag_type(std::string_view line, bool closing) {
    line = common::core::text::trim_ws(line);
    const std::string_view open = closing ? "[/" : "[";
    if (!line.starts_with(open) || !line.ends_with(']'))
        return std::nullopt;
    const std::string_view type = line.substr(open.size(), line.size() - open.size() - 1);
    if (type.empty() || type.size() > MAX_TYPE || !std::all_of(type.begin(), type.end(), type_char))
        return std::nullopt;
    return type;
}

struct OpenBlock {
    std::string type;
    std::size_t order;  // how many blocks opened before it
    std::string content;
};

}  // namespace

std::vector<Marker> parse_markers(std::string_view response) {
    std::vector<OpenBlock> open;
    std::vector<std::pair<std::size_t, Marker>> found;
    std::size_t opened = 0;
    for (std::string_view line : common::core::text::split_lines(response)) {
        if (auto type = tag_type(line, false)) {
            open.push_back({std::string(*type), opened++, {}});
            continue;
        }
        if (auto type = tag_type(line, true)) {
            auto it = std::find_if(open.rbegin(), open.rend(), [&](const OpenBlock& b) { return b.type == *type; });
            // A closing tag of no open block is a stray tag, not text.
            if (it == open.rend())
                continue;
            // Blocks opened inside this one and never closed go with their text.
            OpenBlock block = std::move(*it);
            open.erase(std::prev(it.base()), open.end());
            auto content = common::core::text::trim_ws(block.content);
            if (!content.empty())
                found.push_back({block.order, {std::move(block.type), std::string(content)}});
            continue;
        }
        // Prose outside every block goes nowhere; inside, it belongs to the
        // innermost block only.
        if (!open.empty()) {
            std::string& content = open.back().content;
            if (!content.empty())
                content += '\n';
            content += line;
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Marker> out;
    for (auto& [order, marker] : found)
        out.push_back(std::move(marker));
    return out;
}

}  // namespace live::wrapper::markers
