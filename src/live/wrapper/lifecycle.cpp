#include "live/wrapper/lifecycle.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/msg/spool.hpp"
#include "live/start.hpp"
#include "live/wrapper/classify.hpp"

namespace live::wrapper::lifecycle {

namespace fs = std::filesystem;

namespace {

// The log lives in the private home tree: 0600, appended whole per call.
void append_text(const fs::path& log, std::string_view text) {
    (void)common::core::files::write_private_file(log, text, common::core::files::WriteMode::Append);
}

}  // namespace

std::string format_log_line(std::time_t when, std::string_view message) {
    const std::string clock = common::core::time::local_strftime(when, "%H:%M:%S");
    std::string line;
    line.reserve(message.size() + 12);
    line.append("[").append(clock).append("] ").append(message).push_back('\n');
    return line;
}

void append_log_line(const fs::path& log, std::string_view message) {
    append_text(log, format_log_line(std::time(nullptr), message));
}

void append_log_block(const fs::path& log, std::string_view header, std::string_view body) {
    std::string text = format_log_line(std::time(nullptr), header);
    if (common::core::text::trim_ws(body).empty()) {
        text += ">>>  (empty)\n";
    } else {
        std::string_view logged = common::core::text::utf8_prefix(body, LOG_BLOCK_CAP_BYTES);
        for (auto line : common::core::text::split_lines(logged))
            text.append(">>>  ").append(line).push_back('\n');
        if (logged.size() < body.size())
            text += fmt::format(">>>  ... ({} more bytes not logged)\n", body.size() - logged.size());
    }
    append_text(log, text);
}

void rotate_log(const fs::path& log, const fs::path& previous_dir) {
    // Without a log to keep, the kept ones stay where they are.
    if (!common::core::files::is_own_regular_file(log))
        return;
    const std::string name = log.filename().string();
    auto kept = [&](int age) { return previous_dir / (age == 0 ? name : name + "." + std::to_string(age)); };
    // Never through a link: a linked `previous_dir` keeps nothing and takes
    // nothing, and the log stays where it is.
    (void)common::core::no_follow::remove_entry(kept(PREVIOUS_LOGS_KEPT - 1));
    for (int age = PREVIOUS_LOGS_KEPT - 2; age >= 0; --age)
        (void)common::core::no_follow::rename_entry(kept(age), kept(age + 1));
    live::start::relocate_log_file(log, previous_dir, name);
}

std::chrono::seconds Backoff::take() {
    const auto now = std::min(next, cap);
    next = std::min(now * 2, cap);
    return now;
}

std::int64_t instant_to_epoch(Instant instant) {
    auto now = std::chrono::steady_clock::now();
    std::int64_t elapsed = 0;
    if (instant < now)
        elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - instant).count();
    return common::core::time::now_epoch_secs() - elapsed;
}

Instant epoch_to_instant(std::int64_t epoch) {
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t current = common::core::time::now_epoch_secs();
    if (epoch >= current)
        return now;
    // current - epoch overflows for epochs near the bottom of the range.
    if (epoch < current - std::numeric_limits<std::int64_t>::max())
        return now;
    const std::int64_t age = current - epoch;
    // The steady clock counts in a finer unit than seconds: ages past its
    // range in seconds would wrap.
    using Rep = Instant::duration::rep;
    constexpr Rep max_secs = std::numeric_limits<Rep>::max() / Instant::period::den;
    if (age > max_secs || now.time_since_epoch() < Instant::duration::zero())
        return now;
    return now - std::chrono::seconds(age);
}

bool signoff_waiting(std::string_view psyche_id) {
    auto rows = common::msg::spool::peek_all(psyche_id, common::core::kivery::kivery_dir());
    if (!rows)
        return false;
    // Judged as the stale-signoff drain judges it: by what the row is, never
    // by what an agent's text quotes.
    return std::any_of(rows->begin(), rows->end(), [&](const auto& row) {
        return classify::is_own_init_signoff(row.origin, row.from_id, row.body, psyche_id);
    });
}

}  // namespace live::wrapper::lifecycle
