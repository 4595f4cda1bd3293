#include "live/wrapper/markers.hpp"

#include <algorithm>
#include <map>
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

bool routed_type(std::string_view type) { return type == "REPLY" || type == "NOTIFY"; }

struct OpenBlock {
    std::string type;
    std::size_t order;  // how many blocks opened before it
    std::string content;
};

// Text of a block or of a lost one, line by line.
void append_line(std::string& to, std::string_view text) {
    if (!to.empty())
        to += '\n';
    to += text;
}

}  // namespace

Parsed parse_answer(std::string_view response) {
    const auto lines = common::core::text::split_lines(response);
    // The last line that each closing tag ends: an opening tag opens a block
    // only when its own closing tag ends that line or a later one.
    std::map<std::string, std::size_t, std::less<>> last_close;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (auto tag = trailing_close(trim_ws(lines[i])))
            last_close[std::string(tag->first)] = i;
    auto closed_later = [&](std::string_view type, std::size_t i) {
        auto it = last_close.find(type);
        return it != last_close.end() && it->second > i;
    };

    Parsed out;
    std::vector<OpenBlock> open;
    std::vector<std::pair<std::size_t, Marker>> found;
    std::size_t opened = 0;
    // A REPLY or NOTIFY tag that opened nothing, and the prose after it.
    std::optional<std::pair<std::string, std::string>> lost;
    auto end_lost = [&] {
        if (lost)
            out.dropped.push_back({Dropped::Why::NeverClosed, lost->first, char_count(trim_ws(lost->second))});
        lost.reset();
    };
    auto close = [&] {
        OpenBlock block = std::move(open.back());
        open.pop_back();
        auto content = trim_ws(block.content);
        if (!content.empty())
            found.push_back({block.order, {std::move(block.type), std::string(content)}});
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::string_view rest = trim_ws(line);
        if (auto tag = leading_open(rest)) {
            const std::string_view type = tag->first;
            const std::string_view after = trim_ws(rest.substr(tag->second));
            const auto same_line = trailing_close(after);
            const bool closes_here = same_line && same_line->first == type;
            // Within a block only the blocks we route open; any other tag is its text.
            if ((open.empty() || routed_type(type)) && (closes_here || closed_later(type, i))) {
                end_lost();
                open.push_back({std::string(type), opened++, {}});
                const std::string_view text =
                    closes_here ? trim_ws(after.substr(0, after.size() - same_line->second)) : after;
                if (!text.empty())
                    append_line(open.back().content, text);
                if (closes_here)
                    close();
                continue;
            }
            if (open.empty() && routed_type(type)) {
                end_lost();
                lost.emplace(std::string(type), std::string(after));
                continue;
            }
        }
        if (open.empty()) {
            // Prose outside every block goes nowhere.
            if (lost)
                append_line(lost->second, line);
            else if (auto stray = trailing_close(rest); stray && routed_type(stray->first))
                out.dropped.push_back({Dropped::Why::Stray, std::string(stray->first), 0});
            continue;
        }
        // Inside a block only its own closing tag ends it.
        if (auto tag = trailing_close(rest); tag && tag->first == open.back().type) {
            const std::string_view text = trim_ws(rest.substr(0, rest.size() - tag->second));
            if (!text.empty())
                append_line(open.back().content, text);
            close();
            continue;
        }
        append_line(open.back().content, line);
    }
    end_lost();
    for (const auto& block : open)
        out.dropped.push_back({Dropped::Why::NeverClosed, block.type, char_count(trim_ws(block.content))});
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
        case Dropped::Why::Stray:
            out += fmt::format("stray [/{}]", d.type);
            break;
        }
    }
    return out;
}

}  // namespace live::wrapper::markers
