/*
 * Helpers for the poll loop. They find commune and signoff drop files in a project, announce each
 * path only once, and format the event line for it. They also rebuild a listen command line, bound
 * the loop's wait by its timeout and the next alarm, and tell whether this process is a handoff
 * child. scan_drop_files feeds dedupe_drops, whose emitted set the caller keeps between passes;
 * compose_file_drop_event formats what comes back fresh.
 */
#include "zor/poll_support.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/spawn.hpp"
#include "common/core/time.hpp"
#include "common/events/alarms.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/handoff.hpp"

namespace fs = std::filesystem;

namespace zor::poll_support {

std::vector<Drop> scan_drop_files(const fs::path& project_dir, std::string_view id) {
    std::vector<Drop> drops;
    // A linked `.claude` is left alone: what lies behind it is no drop to take.
    std::error_code ec;
    if (fs::is_symlink(project_dir / ".claude", ec))
        return drops;
    // Kinds are checked in this order, so a commune drop is listed before a signoff drop.
    for (std::string_view kind : {"commune", "signoff"}) {
        auto path = live::wrapper::file_drop::self_drop_path(project_dir.string(), id, kind);
        if (!path || !common::core::files::is_own_regular_file(*path))
            continue;
        const fs::path& file = *path;
        // The path is carried as it is: on this platform a backslash is part of
        // a name, not a separator. A path that an event line can't carry
        // faithfully (a line break, bytes that aren't UTF-8) is not announced.
        std::string text = file.string();
        if (text.find_first_of("\r\n") != std::string::npos || !utf8::is_valid(text.begin(), text.end()))
            continue;
        drops.push_back({std::string(kind), std::move(text)});
    }
    return drops;
}

std::vector<Drop> dedupe_drops(std::set<std::string>& emitted, const std::vector<Drop>& drops) {
    // Paths that are gone from this scan leave emitted first, so a drop file that disappears and
    // later comes back is announced again. For example, emitted {a, b} and drops [b, c] leave
    // emitted as {b, c} and return only c.
    std::erase_if(emitted, [&](const std::string& path) {
        return std::none_of(drops.begin(), drops.end(), [&](const Drop& d) { return d.path == path; });
    });
    std::vector<Drop> fresh;
    for (const auto& d : drops)
        if (emitted.insert(d.path).second)
            fresh.push_back(d);
    return fresh;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view sender) {
    using common::core::escape::event_attr_escape;
    return fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>",
                       event_attr_escape(kind), event_attr_escape(path), event_attr_escape(sender));
}

std::vector<std::string> rewrite_listen_argv(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> tail;
    // If both flags are set, --psyche wins and only that flag is passed.
    if (psyche)
        tail.emplace_back("--psyche");
    else if (live)
        tail.emplace_back("--live");
    return common::core::spawn::with_values({"poll"}, {std::string(id), "listen"}, tail);
}

std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t timeout_ms,
                                                            std::optional<std::int64_t> next_alarm_epoch) {
    using namespace std::chrono;
    auto now = steady_clock::now();
    // Far-off timeouts saturate instead of overflowing the clock.
    constexpr std::uint64_t max_ms = std::uint64_t(100) * 365 * 24 * 3600 * 1000;
    // For example, a timeout of 60000 ms with an alarm due in 10 s gives now + 10 s. An alarm
    // already past gives a wait of 0, so the deadline is now.
    auto base = now + milliseconds(std::int64_t(std::min(timeout_ms, max_ms)));
    if (!next_alarm_epoch)
        return base;
    std::int64_t wait_secs = std::max<std::int64_t>(0, *next_alarm_epoch - common::core::time::now_epoch_secs());
    wait_secs = std::min<std::int64_t>(wait_secs, std::int64_t(max_ms / 1000));
    return std::min(base, now + seconds(wait_secs));
}

bool is_handoff_child() {
    const char* v = std::getenv(std::string(live::wrapper::handoff::HANDOFF_CHILD_ENV).c_str());
    if (!v)
        return false;
    std::string_view text(v);
    // Any set value that is valid UTF-8 counts, whatever it says, "0" included.
    return utf8::is_valid(text.begin(), text.end());
}

}  // namespace zor::poll_support
