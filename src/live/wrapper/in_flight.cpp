/*
 * Keeps a message that a wrapper took from its inner poll recoverable if the wrapper dies before
 * finishing with it. The poll prints into a PollOutput file that holds an exclusive flock. The
 * wrapper then stores the parsed Message as a JSON in-flight record and removes it when done.
 * recover_record and recover_poll_outputs rebuild a Message from whatever a dead wrapper or
 * orphaned poll left, using parse or from_printed. put_back then spools it to the Psyche again,
 * and a file whose message could not be spooled is kept for a later pass.
 */
#include "live/wrapper/in_flight.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/json.hpp"
#include "common/events/event_line.hpp"
#include "common/msg/spool.hpp"
#include "platform/process.hpp"

namespace live::wrapper::in_flight {

namespace fs = std::filesystem;
using common::core::json::Json;
namespace event_line = common::events::event_line;

namespace {

constexpr std::string_view kWrapperCommand = "_psyche-wrapper";

// create names its files with this prefix and recover_poll_outputs finds them by it, so both must
// build it the same way.
std::string poll_output_prefix(std::string_view self_id) { return fmt::format("psyche-wrapper-{}.poll-", self_id); }

std::string_view origin_name(Origin origin) { return origin == Origin::Zor ? "zor" : "agent"; }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Uses pread from offset 0 so the descriptor's own offset never moves, and each call returns the
// whole file. An interrupted read is retried, and an error or end of file returns what was
// gathered so far.
std::string read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

// Trailing CR and LF are stripped first: "hello\r\n" becomes a Zor message whose text and body are
// both "hello", with no sender and 0 hops.
std::optional<Message> from_printed(std::string_view printed) {
    std::string_view text = printed;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (common::core::text::trim_ws(text).empty() || text.starts_with("PULSE_TRIGGER") ||
        event_line::is_file_drop_envelope(text))
        return std::nullopt;
    // Starts as the plain-text reading; only a `type="msg"` envelope is turned into an agent
    // message below.
    Message m{std::string(text), Origin::Zor, "", std::string(text)};
    auto env = event_line::split_event_envelope(text);
    if (!env || !env->attrs.starts_with("type=\"msg\""))
        return m;
    m.origin = Origin::Agent;
    m.from_id = event_line::parse_event_from_attr(text).value_or("");
    m.body = common::core::escape::event_body_unescape(env->body);
    m.hops = event_line::parse_event_hops_attr(text);
    // A line we cannot take apart exactly goes back as text to be read, never as more.
    if (event_line::assemble_event_line("", m.from_id, m.body, Origin::Agent, m.hops) != m.text) {
        m.from_id.clear();
        m.body = m.text;
        m.hops = 0;
    }
    return m;
}

std::string serialize(const Record& record) {
    Json doc = Json::object();
    doc["pid"] = record.pid;
    doc["written_at"] = record.written_at;
    doc["origin"] = origin_name(record.message.origin);
    doc["from"] = record.message.from_id;
    doc["body"] = record.message.body;
    doc["text"] = record.message.text;
    // Indent of 2, no ASCII escaping, and invalid UTF-8 replaced rather than thrown on, so a
    // damaged body still yields a record.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Record> parse(std::string_view text) {
    namespace json = common::core::json;
    auto doc = json::parse_object_with(text, {"pid", "written_at", "origin", "from", "body", "text"});
    if (!doc)
        return std::nullopt;
    auto pid = json::u32_field((*doc)["pid"]);
    auto written = json::i64_field((*doc)["written_at"]);
    auto origin = json::text_field((*doc)["origin"]);
    auto from = json::text_field((*doc)["from"]);
    auto body = json::text_field((*doc)["body"]);
    auto printed = json::text_field((*doc)["text"]);
    // One missing or mistyped field, or an origin other than "zor" or "agent", rejects the whole
    // record.
    if (!pid || !written || !origin || !from || !body || !printed || (*origin != "zor" && *origin != "agent"))
        return std::nullopt;
    // Hops are not stored in the JSON, so they start at 0 and are re-read from the printed line
    // for an agent message with a sender.
    Record record{*pid, *written,
                  Message{std::move(*printed), *origin == "zor" ? Origin::Zor : Origin::Agent, std::move(*from),
                          std::move(*body)}};
    // The count is in the printed line, as the poll printed it.
    if (record.message.origin == Origin::Agent && !record.message.from_id.empty())
        record.message.hops = event_line::parse_event_hops_attr(record.message.text);
    return record;
}

fs::path record_path(std::string_view self_id) {
    return common::core::kivery::status_dir() / fmt::format("psyche-wrapper-{}.in-flight.json", self_id);
}

std::expected<void, std::error_code> write_record(std::string_view self_id, const Message& message) {
    // The pid and the write time let recover_record tell whether the writer is still the running
    // wrapper.
    const Record record{platform::process::current_pid(), common::core::time::now_epoch_secs(), message};
    return common::core::kivery::atomic_write_string(record_path(self_id), serialize(record));
}

void remove_record(std::string_view self_id) {
    (void)common::core::no_follow::remove_entry(record_path(self_id));
}

std::expected<void, std::string> put_back(std::string_view psyche_id, const Message& message) {
    // Zor's own envelopes print unchanged whatever the sender: the Psyche's own
    // id keeps them clear of the filter for other agents' notices.
    const std::string from = message.origin == Origin::Zor ? std::string(psyche_id) : message.from_id;
    auto r = common::msg::spool::spool_message(psyche_id, from, message.body, common::core::kivery::kivery_dir(),
                                               message.origin, message.hops);
    // The spool error is reduced to its what() text for the caller's log line.
    if (!r)
        return std::unexpected(r.error().what());
    return {};
}

std::expected<fs::path, std::error_code> set_aside(std::string_view self_id, const Message& message,
                                                   std::uint32_t serial) {
    // The UTC time and the caller's serial keep two set-asides made in the same second apart.
    const fs::path path = common::core::kivery::status_dir() /
                          fmt::format("psyche-wrapper-{}.set-aside-{}-{}.json", self_id,
                                      common::core::time::now_iso_utc(), serial);
    const Record record{platform::process::current_pid(), common::core::time::now_epoch_secs(), message};
    if (auto r = common::core::kivery::atomic_write_string(path, serialize(record)); !r)
        return std::unexpected(r.error());
    return path;
}

std::expected<PollOutput, std::error_code> PollOutput::create(std::string_view self_id) {
    // Shared by every call in this process; together with the pid it gives each poll output a
    // distinct name.
    static std::uint32_t serial = 0;
    const fs::path path = common::core::kivery::status_dir() /
                          fmt::format("{}{}-{}", poll_output_prefix(self_id), platform::process::current_pid(),
                                      ++serial);
    // O_NOFOLLOW refuses a link planted at the path, O_TRUNC empties a leftover file of the same
    // name, and mode 0600 keeps the file private.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(last_error());
    // The lock belongs to the open file, which the poll shares: it outlasts us
    // while an orphaned poll may still print. Held by another (an orphan of a
    // process that had our pid), it is refused, never waited on for ever.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is taken before close and remove_entry can change it.
        const auto ec = last_error();
        ::close(fd);
        (void)common::core::no_follow::remove_entry(path);
        return std::unexpected(ec);
    }
    return PollOutput(fd, path);
}

PollOutput::PollOutput(PollOutput&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    // The moved-from object gets fd -1, so its destructor neither removes the path nor closes
    // anything.
    other.fd_ = -1;
    other.path_.clear();
}

// The lock goes with the open file, so closing here frees it only if no other process still holds
// that file open.
PollOutput::~PollOutput() {
    if (fd_ < 0)
        return;
    (void)common::core::no_follow::remove_entry(path_);
    ::close(fd_);
}

std::string PollOutput::read() const { return read_fd(fd_); }

namespace {

// Reports the result through a log line and `done`; callers delete the source file only when
// `done` is true.
void give_back(std::string_view psyche_id, const Message& m, std::string_view where, std::vector<std::string>& lines,
               bool& done) {
    if (auto r = put_back(psyche_id, m); r) {
        lines.push_back(fmt::format("[IN-FLIGHT] put back a message of {} bytes (origin={}) left in {}",
                                    m.text.size(), origin_name(m.origin), where));
        done = true;
    } else {
        lines.push_back(fmt::format("[IN-FLIGHT] could not put back a message left in {}: {}", where, r.error()));
        done = false;
    }
}

}  // namespace

// A missing or unreadable file yields no lines, and an unparsable one is kept. If the recorded pid
// still runs `_psyche-wrapper <self_id>` and started by written_at, the record is left to that
// wrapper. Otherwise the message is put back and the record deleted only on success.
std::vector<std::string> recover_record(std::string_view self_id, std::string_view psyche_id) {
    std::vector<std::string> lines;
    const fs::path record = record_path(self_id);
    auto text = common::core::files::read_own_regular_file(record);
    if (!text)
        return lines;
    auto parsed = parse(*text);
    if (!parsed) {
        lines.push_back(fmt::format("[IN-FLIGHT] unreadable record {} left as it is", record.string()));
        return lines;
    }
    using common::core::recorded_process::Verdict;
    const auto verdict = common::core::recorded_process::check(
        {parsed->pid, parsed->written_at, {std::string(kWrapperCommand), std::string(self_id)}, {}});
    if (verdict == Verdict::Same) {
        lines.push_back(fmt::format("[IN-FLIGHT] record of running wrapper pid={} left to it", parsed->pid));
        return lines;
    }
    bool done = false;
    give_back(psyche_id, parsed->message, record.filename().string(), lines, done);
    if (done)
        (void)common::core::no_follow::remove_entry(record);
    return lines;
}

std::vector<std::string> recover_poll_outputs(std::string_view self_id, std::string_view psyche_id) {
    std::vector<std::string> lines;
    const std::string prefix = poll_output_prefix(self_id);
    const fs::path status = common::core::kivery::status_dir();
    auto entries = common::core::no_follow::list_dir(status);
    if (!entries)
        return lines;
    // Only regular files with this Self's prefix are considered; links and directories are
    // skipped.
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (!name.starts_with(prefix) || entry.kind != common::core::no_follow::Kind::File)
            continue;
        const fs::path path = status / name;
        // A file that cannot be opened, for example one removed since listing, is skipped and seen
        // again on a later pass.
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held: its wrapper is at work on it, or its orphaned poll still waits.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // `done` starts true, so a file with nothing to put back (blank, a pulse trigger, a drop
        // announcement) is removed outright.
        bool done = true;
        if (auto m = from_printed(read_fd(fd)))
            give_back(psyche_id, *m, name, lines, done);
        // Removal happens while this process still holds the lock, so no other recovery pass can
        // read the file in between.
        if (done)
            (void)common::core::no_follow::remove_entry(path);
        ::close(fd);
    }
    return lines;
}

}  // namespace live::wrapper::in_flight
