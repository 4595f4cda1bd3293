#pragma once
// The message a wrapper has taken from its inner poll and not finished with.
// The poll prints into a file of the wrapper's (`PollOutput`), so a message
// the poll handed out just before the wrapper died is still on disk; the
// wrapper then keeps it in its in-flight record until the run on it is over.
// A wrapper that starts, and each pass after, puts back into the Psyche's
// spool what a dead wrapper or its orphaned poll left.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/msg/protocol.hpp"

namespace live::wrapper::in_flight {

using common::msg::protocol::Origin;

// One message as the poll printed it, and the spool row that prints it so again.
struct Message {
    std::string text;  // the printed line, as the CLI is given it
    Origin origin = Origin::Agent;
    std::string from_id;
    std::string body;
    std::uint32_t hops = 0;  // of a reply's `msg` line

    bool operator==(const Message&) const = default;
};

// The row behind a printed line. A `msg` line is an agent's text (zor's own
// plain text prints the same and is never taken for more); any other line is
// zor's own envelope, put back unchanged. Nothing for blank text and for what
// the poll makes itself and makes again (a pulse trigger, a drop announcement).
std::optional<Message> from_printed(std::string_view text);

// The record of the wrapper that holds the message.
struct Record {
    std::uint32_t pid = 0;
    std::int64_t written_at = 0;
    Message message;

    bool operator==(const Record&) const = default;
};

std::string serialize(const Record& record);
std::optional<Record> parse(std::string_view text);

// <status>/psyche-wrapper-<self_id>.in-flight.json
std::filesystem::path record_path(std::string_view self_id);

// Writes the record of this process for `message` (atomic, private).
std::expected<void, std::error_code> write_record(std::string_view self_id, const Message& message);
void remove_record(std::string_view self_id);

// Enqueues the message for the Psyche again, with its origin.
std::expected<void, std::string> put_back(std::string_view psyche_id, const Message& message);

// Writes the message as a record into a file of its own beside the log, for a
// person to read or send again; returns that file.
std::expected<std::filesystem::path, std::error_code> set_aside(std::string_view self_id, const Message& message,
                                                                std::uint32_t serial);

// A fresh, private file that one inner poll prints into. It is locked for as
// long as any process holds it open, so a poll that outlives its wrapper keeps
// it from being read before it is done. Removed when destroyed.
class PollOutput {
public:
    static std::expected<PollOutput, std::error_code> create(std::string_view self_id);
    PollOutput(PollOutput&& other) noexcept;
    PollOutput& operator=(PollOutput&&) = delete;
    ~PollOutput();

    int fd() const { return fd_; }
    // What the poll printed so far.
    std::string read() const;

private:
    PollOutput(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// What a dead wrapper left, put back. Each returns its log lines.
// The record, unless the wrapper that wrote it still runs: for a wrapper that
// starts (the record is written after its poll's output, so it goes first).
std::vector<std::string> recover_record(std::string_view self_id, std::string_view psyche_id);
// Every poll output that no process holds open any more: at each pass, since
// a poll that outlived its wrapper may print later.
std::vector<std::string> recover_poll_outputs(std::string_view self_id, std::string_view psyche_id);

}  // namespace live::wrapper::in_flight
