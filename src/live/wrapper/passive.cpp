#include "live/wrapper/passive.hpp"

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/events/alarms.hpp"

namespace live::wrapper::passive {

namespace {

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

std::string quote_message(std::string_view message) {
    std::string out = "\"";
    auto it = message.begin();
    while (it != message.end()) {
        auto start = it;
        std::uint32_t cp;
        try {
            cp = utf8::next(it, message.end());
        } catch (const utf8::exception&) {
            it = start + 1;
            cp = 0xFFFD;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_code_escape(cp))
                    out += fmt::format("\\u{{{:x}}}", cp);
                else if (cp == 0xFFFD && it == start + 1)
                    out += "\xEF\xBF\xBD";
                else
                    out.append(start, it);
        }
    }
    out += '"';
    return out;
}

std::string outstanding_pulses_block(const std::filesystem::path& path, std::int64_t now) {
    // The alarm file's own reader: entries with an integer epoch and a text message.
    const auto entries = common::events::alarms::load_with_mtime(path).first;
    std::string lines;
    for (const auto& entry : entries)
        if (entry.epoch > now)
            lines += fmt::format("  epoch {}: {}\n", entry.epoch, quote_message(entry.message));
    if (lines.empty())
        return {};
    return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                       path.string());
}

}  // namespace live::wrapper::passive
