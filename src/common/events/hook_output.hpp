#pragma once
// What the coding-agent CLI's hooks need: the <zor_messages> block that hands
// pending messages to an agent, the message priorities, and the lookups of the
// perch that a hook process belongs to.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/perch_record.hpp"
#include "common/core/records.hpp"

namespace common::events::hook_output {

inline constexpr std::string_view WORKING_PERCH_NOTICE = "[WORKING_PERCH_NOTICE]";
inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
inline constexpr std::size_t MAX_BLOCK_BYTES = 9500;
inline constexpr std::string_view TRUNCATION_NOTICE = "\n[Messages truncated. Run $ZOR poll to see remaining.]";
inline constexpr std::string_view HIGH_BANNER =
    "[ZOR SYSTEM - HIGHEST PRIORITY] You have received high-priority zor messages above. STOP your current task "
    "and acknowledge each high-priority message BEFORE continuing with any tool use. If you are about to spawn "
    "subagent(s), run them in the background so you remain available for incoming messages.";
inline constexpr std::string_view INFO_BANNER =
    "[ZOR SYSTEM] Informational zor messages above \xE2\x80\x94 no acknowledgment needed. Continue your current "
    "task.";

using PendingMessage = std::pair<std::string, std::string>;  // (sender, body)
using SelfPerch = std::pair<std::string, common::core::records::InfoJson>;

// The <zor_messages> block of the messages, in their order: one element each
// with its sender and priority, then the banner of the highest priority. A
// block longer than MAX_BLOCK_BYTES holds the messages that fit it whole,
// still closed, and ends with TRUNCATION_NOTICE; only a first message too
// long for any block is shown cut.
std::string format_zor_messages(const std::vector<PendingMessage>& messages);

// The block with the number of messages, from the first, whose element it
// holds whole: a capped block leaves the rest out, and a hook must not count
// a message it did not show as delivered.
struct ZorMessagesBlock {
    std::string text;
    std::size_t whole = 0;
};
// A block whose first message alone is too long shows its head, cut, and
// ends with `cut_notice`; the cut moves back by what that notice is longer
// than TRUNCATION_NOTICE, so no block grows past the usual bound.
ZorMessagesBlock format_zor_messages_block(const std::vector<PendingMessage>& messages,
                                           std::string_view cut_notice = TRUNCATION_NOTICE);

// A pending message and the perch it came to, for a session that holds
// several perches: its element then names that perch (`to="<id>"`).
struct AddressedMessage {
    std::string from;
    std::string body;
    std::string to;  // empty: not named
};
// The block of the messages that fit it whole, as format_zor_messages_block;
// when not even the first fits, it holds no message and ends with
// TRUNCATION_NOTICE (whole 0): that message is the caller's to cut.
ZorMessagesBlock format_addressed_block(const std::vector<AddressedMessage>& messages);
// The block of one message too long for any block: its head, cut, closed,
// then `cut_notice`, with the bound of format_zor_messages_block.
std::string format_cut_message(const AddressedMessage& message, std::string_view cut_notice);

// A message too long for any block is shown cut, its whole text kept in a
// file of the perch, `message-<row id>.txt`, that the cut block names.
std::filesystem::path whole_message_file(std::string_view id, std::int64_t row_id);
std::string whole_message_notice(const std::filesystem::path& file);
std::string classify_priority(std::string_view sender, std::string_view body);
bool is_informational(std::string_view body);

// Not a psyche, spine or touch perch: one of an agent's own sessions.
bool is_self_kind(common::core::records::PerchState state);
// Perches with a `ready` file and a readable record of a Self kind (not
// psyche, spine or touch), in listing order. Absent when the kivery directory
// cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches();
// The Self perches among a listing of every perch (as
// common::core::kivery::enumerate_perches gives it), so that a hook with
// several steps reads each record once.
std::vector<SelfPerch> self_perches_of(const std::vector<SelfPerch>& perches);
// The first Self perch whose parent_pid is this process's coding-agent ancestor.
std::optional<std::string> find_perch_by_parent_pid();
std::optional<std::string> find_perch_by_parent_pid(const std::vector<SelfPerch>& perches);
// The perch of a hook's session, in one walk of the perches at most: the
// session cache first, then the record holding the session, then the perch of
// this coding-agent process (which then records the session). An empty
// session id asks for the process's perch alone. A resumed session runs in a
// new process, so only its session id finds its perch.
std::optional<std::string> find_perch_by_session(std::string_view session_id);
// The same with the Self perches already listed: a cache miss walks those.
std::optional<std::string> find_perch_by_session(std::string_view session_id, const std::vector<SelfPerch>* listed);
// Only the first two steps: the perch whose record holds the session, changing
// no record. For a session id that may be stale, which the fallback would
// write back into the record.
std::optional<std::string> find_perch_recording_session(std::string_view session_id);
// Every perch of a hook's session, in listing order, in one walk: each whose
// record holds the session, and each of this coding-agent process, whose
// record then takes the session (its id moved on under the same process: a
// clear, a compact). A perch another session set up since is that one's.
// The answer is kept in the session cache, and stands while each of its
// perches still holds the session and no writer of records has noted a
// change since its walk (perch_index::writers_mark): a perch that took the
// session since would be missing from it.
std::vector<std::string> find_perches_by_session(std::string_view session_id);
// Records `session_id` in the perch record of `id`, under the perch's lock,
// while the record still names `owner` (the coding-agent process the lookup
// found the perch by) as its own: what another session's setup wrote since
// stays. The error says why it was not written.
std::expected<common::core::perch_record::Changed, std::string> patch_session_id(
    std::string_view id, std::string_view session_id, std::optional<std::uint32_t> owner);

std::filesystem::path session_cache_path();
void clear_session_cache();

}  // namespace common::events::hook_output
