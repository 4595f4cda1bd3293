/*
 * Builds the OUTSTANDING_PULSES passive-context block from the alarm file, listing each pulse
 * still to come with its message quoted visibly.
 */
#include "live/wrapper/passive.hpp"

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/events/alarms.hpp"

namespace live::wrapper::passive {

using common::core::escape::Quoting;
using common::core::escape::quoted;

std::string outstanding_pulses_block(const std::filesystem::path& path, std::int64_t now) {
    // The alarm file's own reader: entries with an integer epoch and a text message.
    const auto entries = common::events::alarms::load_with_mtime(path).first;
    std::string lines;
    for (const auto& entry : entries)
        if (entry.epoch > now)
            lines += fmt::format("  epoch {}: {}\n", entry.epoch, quoted(entry.message, Quoting::Visible));
    // With no pending pulse there is no block at all, not an empty frame.
    if (lines.empty())
        return {};
    return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                       path.string());
}

}  // namespace live::wrapper::passive
