/*
 * Keeps a perch's timed alarms as a JSON array of {epoch, message, firing?} objects and fires them
 * into the target's own spool. Time specs become epoch seconds: relative forms are added to the
 * clock, and absolute ones are read as RFC 3339 or as local wall time. Each change goes through
 * lock_and_read, which holds `<path>.lock` across the read, the change and an atomic, fsynced
 * write; a partly illegible file is moved aside, and its legible entries go on. Firing marks due
 * entries on disk before spooling them and then counts spool rows, so a killed poll neither loses
 * nor repeats a pulse.
 */
#include "common/events/alarms.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/refusal.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/time.hpp"
#include "common/core/trace.hpp"
#include "common/core/json.hpp"
#include "common/msg/spool.hpp"

namespace fs = std::filesystem;

namespace common::events::alarms {

namespace {

// Long for a read, change and write of a small file: a holder past it is stuck.
constexpr std::chrono::seconds ALARM_LOCK_PATIENCE{10};

// Appended to each error for a relative spec that fits none of the three shapes.
constexpr std::string_view kRelativeForms = "expected +Nm, +Nh, or +NhMm";

// A signed decimal: optional sign, then one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign such as "+" has no digits and is refused.
    if (text.empty())
        return std::nullopt;
    // Accumulate toward the sign so INT64_MIN stays representable.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        if (negative) {
            // This keeps value*10-digit at or above INT64_MIN: for "-9223372036854775808", value
            // -922337203685477580 with digit 8 passes and ends at exactly INT64_MIN.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        } else {
            // For "9223372036854775808", (INT64_MAX-8)/10 truncates to 922337203685477579, so
            // value 922337203685477580 is refused before it can overflow.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
    }
    return value;
}

// Computes a*factor+add, giving nothing if either the product or the sum overflows int64.
std::optional<std::int64_t> checked_mul_add(std::int64_t a, std::int64_t factor, std::int64_t add) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(a, factor, &product) || __builtin_add_overflow(product, add, &sum))
        return std::nullopt;
    return sum;
}

// Only CR and LF are removed from the end, so "hi \r\n\n" becomes "hi ".
std::string strip_trailing_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Also true for empty text.
bool only_whitespace(std::string_view text) {
    for (char c : text)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'))
            return false;
    return true;
}

std::expected<std::string, std::string> read_text_file(const fs::path& path, bool named_by_user = false) {
    auto data = named_by_user ? common::core::files::read_named_input(path) : common::core::files::read_file(path);
    if (!data)
        return std::unexpected(data.error().message());
    // Text that reads but is not valid UTF-8 fails like an unreadable file, with this as its
    // message.
    if (!utf8::is_valid(data->begin(), data->end()))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*data);
}

// Alarms are written two-space indented; `firing` is written only for marked entries.
std::string render_entries(const std::vector<PulseEntry>& entries) {
    if (entries.empty())
        return "[]";
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json element{{"epoch", e.epoch}, {"message", e.message}};
        if (e.firing)
            element["firing"] = *e.firing;
        array.push_back(std::move(element));
    }
    // Invalid UTF-8 in a message is replaced rather than losing every alarm.
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Trace form "(epoch, quoted message)"; firing marks are not shown.
std::string debug_entries(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out += ", ";
        out += fmt::format("({}, {})", entries[i].epoch,
                           common::core::escape::quoted(entries[i].message, common::core::escape::Quoting::Controls));
    }
    return out + "]";
}

void trace_line(const std::string& line) {
    if (common::core::trace::enabled())
        std::fprintf(stderr, "%s\n", line.c_str());
}

// The alarm file as stored: whether it exists, its legible entries, and
// whether that is all of it.
struct Stored {
    bool exists = false;
    // False for a link or any other non-regular entry, judged without following links.
    bool regular = true;
    // False once any part could not be read: the file, its JSON, or any one element.
    bool whole = true;
    std::vector<PulseEntry> entries;
    // Absent when the file is missing or its time cannot be read.
    std::optional<fs::file_time_type> mtime;
};

Stored read_stored(const fs::path& path) {
    Stored out;
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        return out;
    out.exists = true;
    auto t = fs::last_write_time(path, ec);
    if (!ec)
        out.mtime = t;
    out.regular = fs::is_regular_file(status);  // a link is no alarm file of ours
    // An unreadable or non-UTF-8 file gives no entries and is marked not whole.
    auto text = read_text_file(path);
    if (!text) {
        out.whole = false;
        return out;
    }
    // An empty file holds no alarm to lose.
    if (only_whitespace(*text))
        return out;
    auto doc = common::core::json::parse_strict(*text);
    if (!doc || !doc->is_array()) {
        out.whole = false;
        return out;
    }
    for (const auto& element : *doc) {
        // An element is kept only as an object with an integer epoch and a string message; each
        // other element is skipped and clears `whole`.
        auto epoch = element.is_object() ? element.find("epoch") : element.end();
        auto message = element.is_object() ? element.find("message") : element.end();
        if (!element.is_object() || epoch == element.end() || message == element.end() || !message->is_string()) {
            out.whole = false;
            continue;
        }
        std::optional<std::string> firing;
        // A `firing` value that is not a string is ignored, and the entry is read as unmarked.
        if (auto f = element.find("firing"); f != element.end() && f->is_string())
            firing = f->get<std::string>();
        // Non-negative integers are tested as unsigned first so that values above INT64_MAX are
        // caught: 9223372036854775808 is refused, 5 is kept, and 1.5 fails both tests.
        if (epoch->is_number_unsigned()) {
            auto v = epoch->get<std::uint64_t>();
            if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                out.whole = false;
                continue;
            }
            out.entries.push_back({std::int64_t(v), message->get<std::string>(), std::move(firing)});
        } else if (epoch->is_number_integer()) {
            out.entries.push_back({epoch->get<std::int64_t>(), message->get<std::string>(), std::move(firing)});
        } else {
            out.whole = false;
        }
    }
    return out;
}

// write_back, but telling what failed.
std::expected<void, std::error_code> store_entries(const fs::path& path, const std::vector<PulseEntry>& entries) {
    // Success depends only on the atomic write; a failed open or fsync afterwards is ignored.
    if (auto w = common::core::kivery::atomic_write_string(path, render_entries(entries)); !w)
        return w;
    // An alarm the machine forgets in a crash never fires: push it to the disk.
    int sync_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (sync_fd >= 0) {
        ::fsync(sync_fd);
        ::close(sync_fd);
    }
    return {};
}

// The alarm file under its lock, read, with a file that was not wholly
// legible moved aside first (its legible entries go on).
struct Locked {
    common::core::lock::FileLock lock;
    // The lock lives as long as this pair, so the caller's change and write stay under it.
    AlarmFileUpdate update;
};

std::expected<Locked, std::string> lock_and_read(const fs::path& path) {
    // The lock is taken before the read so that no other writer can change the file between this
    // read and the caller's write.
    fs::path lock_path = path.string() + ".lock";
    // A holder that never lets go makes this update fail, never one written without the lock.
    auto lock = common::core::lock::FileLock::file(lock_path, ALARM_LOCK_PATIENCE);
    if (!lock)
        return std::unexpected(lock.error().message());
    auto stored = read_stored(path);
    // A link or other non-regular entry is refused outright and is neither moved aside nor written
    // over.
    if (stored.exists && !stored.regular)
        return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    AlarmFileUpdate update;
    if (stored.exists && !stored.whole) {
        auto aside = common::core::files::move_aside_unreadable(path);
        if (!aside)
            return std::unexpected(fmt::format("{} is not wholly legible and could not be moved aside: {}",
                                               path.string(), aside.error().message()));
        // The entries still go on, so the caller's write recreates the file from what was legible.
        update.set_aside = *aside;
    }
    update.entries = std::move(stored.entries);
    return Locked{std::move(*lock), std::move(update)};
}

std::string pulse_body(const PulseEntry& entry, std::int64_t fired_secs) {
    // This exact text is both the spooled message and the firing mark, which lets count_own_rows
    // match a mark to its spool row.
    return fmt::format("TIMED PULSE (target={}; fired={}): {}", common::core::time::local_rfc3339(entry.epoch),
                       common::core::time::local_rfc3339(fired_secs), entry.message);
}

void trace_firing(const PulseEntry& entry) {
    trace_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch,
                           common::core::time::local_rfc3339(entry.epoch), entry.message));
}

// `body` into the target's own spool, from the target; true once it is there.
bool spool_pulse(const std::string& body, const std::string& target) {
    try {
        // The pulse is sent from the target to itself; any exception is caught so that one failed
        // pulse reports false instead of escaping.
        auto r = common::msg::spool::spool_message(target, target, body, common::core::kivery::kivery_dir(),
                                                   common::msg::protocol::Origin::Zor);
        if (r) {
            trace_line(fmt::format("[FIRE] spooled to {}", target));
            return true;
        }
        std::fprintf(stderr, "[FIRE-ERROR] spool write failed for %s: %s\n", target.c_str(), r.error().what().c_str());
    } catch (...) {
        std::fprintf(stderr, "[FIRE-PANIC] %s: Any { .. }\n", target.c_str());
    }
    return false;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
    auto clock = common::core::time::now_secs();
    if (!clock)
        return std::unexpected(clock.error());
    const std::int64_t now = *clock;
    // Only a leading '+' selects the relative form, e.g. "+1h30m" at now=1000 gives
    // 1000+5400=6400; the addition is checked for overflow too.
    if (spec.starts_with('+')) {
        auto offset = parse_relative_spec(spec.substr(1));
        if (!offset)
            return std::unexpected(offset.error());
        std::int64_t due = 0;
        if (__builtin_add_overflow(now, *offset, &due))
            return std::unexpected(fmt::format("time spec '{}' is out of range", spec));
        return due;
    }
    return parse_absolute_spec(spec);
}

std::expected<std::int64_t, std::string> parse_relative_spec(std::string_view rest) {
    auto out_of_range = [&] { return std::unexpected(fmt::format("time spec '+{}' is out of range", rest)); };
    // The first 'h' splits hours from minutes, and each part may carry its own sign: "2h15m" gives
    // 7200+900=8100, "2h" gives 7200, "-1h" gives -3600, while "2h15" is unrecognized.
    auto h = rest.find('h');
    if (h != std::string_view::npos) {
        auto hours = parse_signed(rest.substr(0, h));
        if (!hours)
            return std::unexpected(fmt::format("invalid hours in '{}'", rest));
        std::string_view after = rest.substr(h + 1);
        if (after.empty()) {
            auto offset = checked_mul_add(*hours, 3600, 0);
            if (!offset)
                return out_of_range();
            return *offset;
        }
        if (!after.ends_with('m'))
            return std::unexpected(fmt::format("unrecognized time spec '{}': {}", rest, kRelativeForms));
        auto minutes = parse_signed(after.substr(0, after.size() - 1));
        if (!minutes)
            return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
        auto minute_secs = checked_mul_add(*minutes, 60, 0);
        // If the minutes overflow on their own, the hours are not computed and the result is out
        // of range.
        auto offset = minute_secs ? checked_mul_add(*hours, 3600, *minute_secs) : std::nullopt;
        if (!offset)
            return out_of_range();
        return *offset;
    }
    // With no 'h', only "<N>m" is accepted: "30m" gives 1800, while a bare "30" is unrecognized.
    if (!rest.ends_with('m'))
        return std::unexpected(fmt::format("unrecognized time spec '+{}': {}", rest, kRelativeForms));
    auto minutes = parse_signed(rest.substr(0, rest.size() - 1));
    if (!minutes)
        return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
    auto offset = checked_mul_add(*minutes, 60, 0);
    if (!offset)
        return out_of_range();
    return *offset;
}

std::expected<std::int64_t, std::string> parse_absolute_spec(std::string_view spec) {
    if (auto instant = common::core::time::parse_rfc3339(spec))
        return *instant;
    auto wall = common::core::time::parse_wall_time(spec);
    if (!wall)
        return std::unexpected(fmt::format(
            "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)",
            spec));
    // A wall time that maps to no instant or to more than one is refused with this one message.
    auto instants = common::core::time::local_instants(*wall);
    if (instants.size() != 1)
        return std::unexpected(fmt::format("ambiguous local datetime '{}'", spec));
    return instants.front();
}

// After leading whitespace, true for "X:/" paths that continue with "Program Files/Git/"
// (case-sensitive) or contain "wfk-", "/zoz:" or "/claude" in any case, and for bodies that start
// with one of the listed prefixes. E.g. "C:/Program Files/Git/usr" and "/usr/local x" are true,
// "hello" is false.
bool is_msys_mangled(std::string_view body) {
    while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' ||
                             body.front() == '\r' || body.front() == '\f' || body.front() == '\v'))
        body.remove_prefix(1);
    auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (body.size() >= 3 && is_ascii_letter(body[0]) && body[1] == ':' && body[2] == '/') {
        std::string_view rest = body.substr(3);
        if (rest.starts_with("Program Files/Git/"))
            return true;
        std::string lower(rest);
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        if (lower.find("wfk-") != std::string::npos || lower.find("/zoz:") != std::string::npos ||
            lower.find("/claude") != std::string::npos)
            return true;
    }
    for (std::string_view prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (body.starts_with(prefix))
            return true;
    return false;
}

// The first non-blank source wins: words joined by single spaces, then the message file, then
// stdin. Only file and stdin bodies lose their trailing line ends, and only a body that is then
// empty is refused, so a file holding "  \n" gives "  ".
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<fs::path>& message_file,
                                                     std::istream& in) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            joined += ' ';
        joined += words[i];
    }
    if (!only_whitespace(joined)) {
        if (auto bad = common::core::refusal::not_utf8("the message", joined, "NEW-ALARM-INVALID:"))
            return std::unexpected(std::move(*bad));
        return joined;
    }

    if (message_file) {
        auto text = read_text_file(*message_file, true);
        if (!text)
            return std::unexpected(
                fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", message_file->string(), text.error()));
        std::string body = strip_trailing_line_ends(std::move(*text));
        if (body.empty())
            return std::unexpected(fmt::format("NEW-ALARM-INVALID: message file {} is empty", message_file->string()));
        return body;
    }

    // Reads stdin to its end, so this blocks until the input is closed.
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only a stream error counts as failure; the eof and fail bits that end the read are normal.
    if (in.bad())
        return std::unexpected(std::string("NEW-ALARM-INVALID: stdin read failed: Input/output error"));
    if (!utf8::is_valid(data.begin(), data.end()))
        return std::unexpected(std::string("NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8"));
    std::string body = strip_trailing_line_ends(std::move(data));
    if (body.empty())
        return std::unexpected(std::string(
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."));
    return body;
}

// An unlocked read: illegible parts are dropped silently and nothing is moved aside.
std::pair<std::vector<PulseEntry>, std::optional<fs::file_time_type>> load_with_mtime(const fs::path& path) {
    auto stored = read_stored(path);
    return {std::move(stored.entries), stored.mtime};
}

// Writes without the lock and ignores any failure.
void write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
    (void)store_entries(path, entries);
}

std::expected<AlarmFileUpdate, std::string> update_alarm_file(
    const fs::path& path, const std::function<void(std::vector<PulseEntry>&)>& change) {
    auto locked = lock_and_read(path);
    if (!locked)
        return std::unexpected(locked.error());
    AlarmFileUpdate& update = locked->update;
    // The change runs on entries that may include those of a moved-aside file; the lock is
    // released only after the write below.
    change(update.entries);
    if (auto w = store_entries(path, update.entries); !w)
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), w.error().message()));
    return std::move(update);
}

std::string set_aside_warning(const fs::path& path, const fs::path& aside) {
    return fmt::format("WARNING: alarm file {} was not wholly legible; kept as {}", path.string(), aside.string());
}

// The earliest strictly future epoch: from 100, 500 and 300 at now=200 it picks 300. Nothing is
// returned when the clock fails or no entry is in the future.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
    auto now = common::core::time::now_secs();
    if (!now)
        return std::nullopt;
    std::optional<std::int64_t> next;
    for (const auto& e : entries)
        if (e.epoch > *now && (!next || e.epoch < *next))
            next = e.epoch;
    return next;
}

// Spools at once with the current time as `fired`; no mark is written to any file.
bool fire_alarm(const PulseEntry& entry, const std::string& target) {
    auto now = common::core::time::now_secs();
    if (!now) {
        std::fprintf(stderr, "[FIRE-ERROR] %s\n", now.error().c_str());
        return false;
    }
    trace_firing(entry);
    return spool_pulse(pulse_body(entry, *now), target);
}

std::expected<FiredInFile, std::string> fire_due_in_file(const fs::path& path, const std::string& target) {
    auto locked = lock_and_read(path);
    if (!locked)
        return std::unexpected(locked.error());
    auto now = common::core::time::now_secs();
    if (!now)
        return std::unexpected(now.error());
    // The clock is read after the lock is taken, so the due test matches the entries held under
    // that lock.
    FiredInFile out{std::move(locked->update), 0, 0};
    std::vector<PulseEntry>& entries = out.file.entries;

    // Each due alarm is marked with the body it gets, on disk, before that
    // body is spooled: a poll killed after its spool write leaves the mark,
    // and the drain after it finds the row and spools nothing again.
    bool marked = false;
    for (auto& e : entries) {
        // An entry that is already marked keeps its old body, so a retry spools the same text that
        // the spool may already hold.
        if (!e.firing && e.epoch <= *now) {
            e.firing = pulse_body(e, *now);
            marked = true;
            trace_firing(e);
        }
    }
    // A file moved aside is written anew with what was legible in it.
    if (marked || out.file.set_aside)
        if (auto w = store_entries(path, entries); !w)
            return std::unexpected(fmt::format("cannot write {}: {}", path.string(), w.error().message()));
    if (std::none_of(entries.begin(), entries.end(), [](const PulseEntry& e) { return e.firing.has_value(); }))
        return out;

    // As many marks of a body as the spool holds rows of it were spooled
    // already (by a poll killed before it could take them out).
    std::map<std::string, std::int64_t> spooled;
    std::vector<PulseEntry> remaining;
    for (auto& e : entries) {
        if (!e.firing) {
            remaining.push_back(std::move(e));
            continue;
        }
        auto [have, first] = spooled.try_emplace(*e.firing, 0);
        if (first) {
            auto n = common::msg::spool::count_own_rows(target, common::core::kivery::kivery_dir(), target, *e.firing);
            // A failed count is taken as zero, so the pulse is spooled again and not dropped.
            have->second = n ? *n : 0;
        }
        if (have->second > 0) {
            --have->second;
            ++out.found_spooled;
        } else if (spool_pulse(*e.firing, target)) {
            ++out.fired;
        } else {
            remaining.push_back(std::move(e));  // still marked: a later drain tries again
        }
    }
    entries = std::move(remaining);
    // The stored marks already match the file, so no second write is needed.
    if (out.fired + out.found_spooled == 0)
        return out;  // the file holds these already
    // Left in the file, a mark is found in the spool by the next drain.
    if (auto w = store_entries(path, entries); !w)
        return std::unexpected(fmt::format("fired alarms stay marked in {}: {}", path.string(), w.error().message()));
    return out;
}

// Works on a copy alone, with no file or lock, and keeps the input order in both lists.
FiredAlarms fire_expired_inline(const std::vector<PulseEntry>& entries, const std::string& target) {
    auto now = common::core::time::now_secs();
    if (!now) {
        // Without a clock nothing can be judged due: every alarm waits for a later drain.
        std::fprintf(stderr, "[FIRE-ERROR] %s\n", now.error().c_str());
        return {entries, {}};
    }
    FiredAlarms r;
    for (const auto& e : entries) {
        // One the spool refused stays, to be fired by a later drain.
        if (e.epoch <= *now && fire_alarm(e, target))
            r.fired.push_back(e);
        else
            r.remaining.push_back(e);
    }
    return r;
}

// `cache` is the caller's copy and only decides whether the file is opened; after a successful
// firing it is replaced by the file's entries, which includes any added by others since. On error
// the copy is left unchanged.
void drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& target, const fs::path& path) {
    trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    if (cache.empty()) {
        trace_line("[DRAIN-DEBUG] cache empty, returning early");
        return;
    }
    const std::int64_t now = common::core::time::now_epoch_secs();
    trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, debug_entries(cache)));
    // Only a copy that holds something due sends the drain to the file.
    if (std::none_of(cache.begin(), cache.end(), [&](const PulseEntry& e) { return e.epoch <= now; })) {
        trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
        return;
    }
    // Fired from the file under its lock, never from this copy: of two polls
    // of one perch, the one that takes an alarm out is the one that fires it.
    auto r = fire_due_in_file(path, target);
    if (!r) {
        std::fprintf(stderr, "[FIRE-ERROR] alarms of %s not fired: %s\n", target.c_str(), r.error().c_str());
        return;
    }
    trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", r->fired, r->file.entries.size()));
    cache = std::move(r->file.entries);
    if (r->file.set_aside)
        std::fprintf(stderr, "%s\n", set_aside_warning(path, *r->file.set_aside).c_str());
}

}  // namespace common::events::alarms
