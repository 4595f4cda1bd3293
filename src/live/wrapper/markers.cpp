#include "live/wrapper/markers.hpp"

#include "common/core/text.hpp"

namespace live::wrapper::markers {

namespace {

constexpr std::size_t MAX_TYPE = 32;

bool type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

std::vector<Marker> parse_markers(std::string_view response) {
    std::vector<Marker> out;
    std::size_t pos = 0;
    while ((pos = response.find('[', pos)) != std::string_view::npos) {
        std::size_t end = pos + 1;
        while (end < response.size() && end - pos - 1 < MAX_TYPE + 1 && type_char(response[end]))
            ++end;
        const std::size_t len = end - pos - 1;
        if (len == 0 || len > MAX_TYPE || end >= response.size() || response[end] != ']') {
            ++pos;
            continue;
        }
        const std::string type(response.substr(pos + 1, len));
        const std::string close = "[/" + type + "]";
        const std::size_t body = end + 1;
        const std::size_t at = response.find(close, body);
        if (at == std::string_view::npos) {
            pos = body;
            continue;
        }
        auto content = common::core::text::trim_ws(response.substr(body, at - body));
        if (!content.empty())
            out.push_back({type, std::string(content)});
        pos = at + close.size();
    }
    return out;
}

}  // namespace live::wrapper::markers
