// sessions.log: rows, upsert and the per-generation seal.
#include "common/tracked/session.hpp"

#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/json.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/store.hpp"

namespace fs = std::filesystem;

namespace common::tracked::session {

using common::tracked::commit::commit_agent_payload;
using common::tracked::error::TrackedError;
using common::core::id_validate::validate_id_chars;
using common::tracked::store::ensure_agent_worktree;

bool validate_trigger(std::string_view trigger) {
    return trigger == "boot" || trigger == "pulse" || trigger == "commune" || trigger == "signoff";
}

std::string compose_session_line(const std::string& ts, const std::string& session_uuid,
                                 const std::string& trigger) {
    // ordered_json keeps insertion order, so every row serializes as ts, session_uuid, trigger.
    // Indent -1 gives a single line, and the replace handler writes U+FFFD for invalid UTF-8
    // instead of throwing.
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["ts"] = ts;
    row["session_uuid"] = session_uuid;
    row["trigger"] = trigger;
    return row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
    std::vector<SessionEntry> out;
    using common::core::text::CarriageReturn;
    for (std::string_view line : common::core::text::split_lines(text, CarriageReturn::Keep)) {
        if (line.empty())
            continue;
        auto value = common::core::json::parse_strict(line);
        if (!value || !value->is_object())
            continue;
        const auto& obj = *value;
        // Returns a pointer into obj, which is valid only while value lives. It gives nullptr for
        // a missing or non-string field, so a row like {"ts":1,...} is skipped.
        auto field = [&](const char* key) -> const std::string* {
            auto it = obj.find(key);
            return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const std::string* ts = field("ts");
        const std::string* uuid = field("session_uuid");
        const std::string* trigger = field("trigger");
        if (ts && uuid && trigger)
            out.push_back({*ts, *uuid, *trigger});
    }
    return out;
}

namespace {

// The whole file is rewritten from the parsed rows, so file order is kept and any line that failed
// to parse disappears at the next write.
std::string render(const std::vector<SessionEntry>& rows) {
    std::string text;
    for (const auto& r : rows)
        text += compose_session_line(r.ts, r.session_uuid, r.trigger);
    return text;
}

TrackedResult<void> write_log(const fs::path& log, std::string_view text) {
    if (auto w = common::core::kivery::atomic_write_string(log, std::string(text)); !w)
        return std::unexpected(TrackedError::io(w.error()));
    return {};
}

// The stored rows of an existing log. A log that exists but cannot be read as
// text is moved aside first, so its rows survive for a person to recover.
TrackedResult<std::string> read_log_for_update(const fs::path& log) {
    std::error_code ec;
    // symlink_status makes a dangling link count as existing, so its failed read sends it aside. A
    // status error counts as absent and the log starts empty.
    if (!fs::exists(fs::symlink_status(log, ec)))
        return std::string();
    auto text = common::core::files::read_file(log);
    if (text && utf8::is_valid(text->begin(), text->end()))
        return *text;
    // A log that cannot be read, or is not UTF-8, is renamed aside; the upsert then starts from no
    // rows. If the move fails, the error is returned and nothing is written.
    if (auto aside = common::core::files::move_aside_unreadable(log); !aside)
        return std::unexpected(TrackedError::io(aside.error()));
    return std::string();
}

}  // namespace

TrackedResult<void> append_session_entry(const std::string& agent_id, const std::string& session_uuid,
                                         const std::string& trigger) {
    // Both checks run before the lock and the worktree are touched, so bad input changes nothing
    // on disk.
    if (!validate_id_chars(agent_id))
        return std::unexpected(TrackedError::invalid_id(agent_id));
    if (!validate_trigger(trigger))
        return std::unexpected(TrackedError::invalid_trigger(trigger));
    // Held until return, so the read, upsert and rewrite of one agent's log do not interleave with
    // another append or a seal.
    auto lock = common::tracked::store::lock_worktree(common::tracked::store::TrailerScope::Agent, agent_id);
    if (!lock)
        return std::unexpected(lock.error());
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt)
        return std::unexpected(wt.error());
    const fs::path log = *wt / SESSIONS_LOG;
    auto text = read_log_for_update(log);
    if (!text)
        return std::unexpected(text.error());
    auto rows = parse_session_lines(*text);
    const std::string now = common::core::time::now_iso_utc();
    bool found = false;
    // Matches on the pair only. Boot then pulse for session U gives two rows; a second pulse for U
    // updates the pulse row's ts in place without moving it. Only the first match is updated.
    for (auto& r : rows) {
        if (r.session_uuid == session_uuid && r.trigger == trigger) {
            r.ts = now;
            found = true;
            break;
        }
    }
    if (!found)
        rows.push_back({now, session_uuid, trigger});
    return write_log(log, render(rows));
}

TrackedResult<void> seal_and_rotate(const std::string& agent_id, std::uint32_t generation) {
    if (!validate_id_chars(agent_id))
        return std::unexpected(TrackedError::invalid_id(agent_id));
    // Held across commit and truncation so a row appended meanwhile is not lost.
    auto lock = common::tracked::store::lock_worktree(common::tracked::store::TrailerScope::Agent, agent_id);
    if (!lock)
        return std::unexpected(lock.error());
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt)
        return std::unexpected(wt.error());
    const fs::path log = *wt / SESSIONS_LOG;
    std::error_code ec;
    // A missing log means there is nothing to seal: success and no commit.
    if (!fs::exists(log, ec))
        return {};
    // An unreadable log is treated as empty, as is one holding only whitespace; both return
    // without a commit.
    std::string text = common::core::files::read_file(log).value_or(std::string());
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return {};
    // For agent "a1" and generation 3 this gives "sessions: a1 seal gen 3".
    const std::string subject = "sessions: " + agent_id + " seal gen " + std::to_string(generation);
    if (auto c = commit_agent_payload(agent_id, {std::string(SESSIONS_LOG)}, subject); !c)
        return std::unexpected(c.error());
    // Emptying happens only after the commit succeeds; a failed commit returns earlier and leaves
    // every row in the log.
    return write_log(log, "");
}

}  // namespace common::tracked::session
