#include "live/wrapper/markers.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/text.hpp"

namespace live::wrapper::markers {

namespace {

using common::core::text::trim_ws;

constexpr std::size_t MAX_TYPE = 32;

bool valid_type(std::string_view type) {
    return !type.empty() && type.size() <= MAX_TYPE &&
           std::all_of(type.begin(), type.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// The TYPE of an opening tag `[TYPE]` that `text` starts with, and the tag's length.
std::optional<std::pair<std::string_view, std::size_t>> leading_open(std::string_view text) {
    if (!text.starts_with('['))
        return std::nullopt;
    const auto close = text.find(']');
    if (close == std::string_view::npos || !valid_type(text.substr(1, close - 1)))
        return std::nullopt;
    return std::pair{text.substr(1, close - 1), close + 1};
}

// The TYPE of a closing tag `[/TYPE]` that `text` ends with, and the tag's length.
std::optional<std::pair<std::string_view, std::size_t>> trailing_close(std::string_view text) {
    if (!text.ends_with(']'))
        return std::nullopt;
    const auto open = text.rfind("[/");
    if (open == std::string_view::npos)
        return std::nullopt;
    const std::string_view type = text.substr(open + 2, text.size() - open - 3);
    if (!valid_type(type))
        return std::nullopt;
    return std::pair{type, text.size() - open};
}

std::size_t char_count(std::string_view text) {
    const std::string valid = common::core::text::lossy_utf8(text);
    return static_cast<std::size_t>(utf8::distance(valid.begin(), valid.end()));
}

struct OpenBlock {
    std::string type;
    std::size_t order;  // how many blocks opened before it
    std::string content;
};

}  // namespace

Parsed parse_answer(std::string_view response) {
    Parsed out;
    std::vector<OpenBlock> open;
    std::vector<std::pair<std::size_t, Marker>> found;
    std::size_t opened = 0;
    auto close = [&](std::string_view type) {
        auto it = std::find_if(open.rbegin(), open.rend(), [&](const OpenBlock& b) { return b.type == type; });
        if (it == open.rend()) {
            out.dropped.push_back({Dropped::Why::Stray, std::string(type), {}, 0});
            return;
        }
        // Blocks opened inside this one and never closed go with their text.
        const auto at = std::prev(it.base());
        for (auto inner = std::next(at); inner != open.end(); ++inner)
            out.dropped.push_back(
                {Dropped::Why::LeftOpen, inner->type, at->type, char_count(trim_ws(inner->content))});
        OpenBlock block = std::move(*at);
        open.erase(at, open.end());
        auto content = trim_ws(block.content);
        if (!content.empty())
            found.push_back({block.order, {std::move(block.type), std::string(content)}});
    };
    for (std::string_view line : common::core::text::split_lines(response)) {
        std::string_view rest = trim_ws(line);
        bool tagged = false;
        while (auto tag = leading_open(rest)) {
            open.push_back({std::string(tag->first), opened++, {}});
            rest = trim_ws(rest.substr(tag->second));
            tagged = true;
        }
        std::vector<std::string_view> closers;
        while (auto tag = trailing_close(rest)) {
            closers.insert(closers.begin(), tag->first);
            rest = trim_ws(rest.substr(0, rest.size() - tag->second));
            tagged = true;
        }
        // Prose outside every block goes nowhere; inside, it belongs to the
        // innermost block only. A line of tags alone adds no line of text.
        const std::string_view text = tagged ? rest : line;
        if (!open.empty() && !(tagged && text.empty())) {
            std::string& content = open.back().content;
            if (!content.empty())
                content += '\n';
            content += text;
        }
        for (auto type : closers)
            close(type);
    }
    for (const auto& block : open)
        out.dropped.push_back({Dropped::Why::NeverClosed, block.type, {}, char_count(trim_ws(block.content))});
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, marker] : found)
        out.markers.push_back(std::move(marker));
    return out;
}

std::vector<Marker> parse_markers(std::string_view response) { return parse_answer(response).markers; }

std::string describe(const std::vector<Dropped>& dropped) {
    std::string out;
    for (const auto& d : dropped) {
        if (!out.empty())
            out += ", ";
        switch (d.why) {
        case Dropped::Why::NeverClosed:
            out += fmt::format("{} never closed ({} chars)", d.type, d.chars);
            break;
        case Dropped::Why::LeftOpen:
            out += fmt::format("{} left open inside {} ({} chars)", d.type, d.inside, d.chars);
            break;
        case Dropped::Why::Stray:
            out += fmt::format("stray [/{}]", d.type);
            break;
        }
    }
    return out;
}

}  // namespace live::wrapper::markers
