#include "zor/cleanup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "cli/refuse.hpp"
#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/core/process.hpp"
#include "common/events/hook_output.hpp"

namespace fs = std::filesystem;
using common::core::records::PerchState;

namespace zor::cleanup {

namespace {

// Only the process the record describes is ended: alive, ours, not this
// cleanup, started no later than the record, and the coding-agent CLI or a
// poll or wrapper of zor of this home tree (a pid freed since and reused by
// another process, the shell a record names, or the poll of the tree a copied
// home came from, is spared with one warning line).
void kill_recorded_process(std::string_view id, const common::core::records::InfoJson& record) {
    namespace recorded = common::core::recorded_process;
    auto pid = record.pid.numeric();
    if (!pid)
        return;
    const auto verdict = recorded::check(recorded::perch_process(*pid, common::core::records::started_span(record)));
    if (verdict == recorded::Verdict::Same) {
        common::core::process::terminate_pid(*pid);
        return;
    }
    if (verdict == recorded::Verdict::Gone || verdict == recorded::Verdict::Ourselves)
        return;
    const std::string line = fmt::format("WARNING: pid {} in the record of {} is {}; not killed\n", *pid,
                                         common::core::escape::control_escape(id), recorded::describe(verdict));
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The session a record names as its own: its text reads as one JSON object
// (duplicates noted, not fatal) whose top level holds `session_id` exactly
// once, as a text. Nothing otherwise.
std::optional<std::string> own_session_id(std::string_view text) {
    if (!utf8::is_valid(text.begin(), text.end()))
        return std::nullopt;
    auto parsed = common::core::json::parse_noting_duplicates(text, false);
    if (!parsed || !parsed->value.is_object())
        return std::nullopt;
    for (const auto& dup : parsed->duplicates)
        if (dup.path.empty() && dup.key == "session_id")
            return std::nullopt;
    auto found = parsed->value.find("session_id");
    if (found == parsed->value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string status_line(std::string_view agent_id) {
    return fmt::format("\x1b[36m\u2716 CLEANED:{} (session cleanup)\x1b[0m\n",
                       common::core::escape::control_escape(agent_id));
}

std::expected<std::string, std::string> resolve_session_id(const std::optional<std::string>& given) {
    if (given)
        return *given;
    if (auto env = common::core::kivery::process_env("ZOR_SESSION_ID"); env && utf8::is_valid(env->begin(), env->end()))
        return *env;
    return common::core::kivery::epoch_pid_token();
}

std::expected<void, std::string> cleanup_session_perches(const std::optional<std::string>& session_id) {
    const auto resolved = resolve_session_id(session_id);
    if (!resolved)
        return std::unexpected(resolved.error());
    const std::string& sid = *resolved;
    common::events::hook_output::clear_session_cache();
    // No session is no session: an empty id would match every record that
    // never had one (plain listeners, perches of a cleared environment).
    if (sid.empty())
        return {};

    // Only the record's own top-level `session_id` decides: a session named in
    // some nested value or in a second key is not the record's, and a record
    // that does not say whose it is stays (doctor reports it).
    const std::string quoted_sid = common::core::json::dump_compact(common::core::json::Json(sid));
    for (const fs::path& perch : common::core::kivery::perch_dirs()) {
        // A linked perch is never read, stopped or removed through the link.
        if (common::core::kivery::refuse_link(perch)) {
            const std::string line =
                fmt::format("WARNING: perch {} is a symbolic link; left as it is\n",
                            common::core::escape::control_escape(common::core::text::lossy_utf8(perch.filename().string())));
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        auto text = common::core::files::read_file(perch / "info.json");
        if (!text || (own_session_id(*text) != sid && text->find(quoted_sid) == std::string::npos))
            continue;
        const std::string id = common::core::text::lossy_utf8(perch.filename().string());
        // A perch of this session is judged and dealt with under its lock,
        // from its record read again: a follow or a setup at once changes
        // it before or after, never in between.
        auto held = common::core::perch_record::lock_perch(perch);
        if (!held) {
            const std::string line = fmt::format("WARNING: perch {} left as it is: {}\n",
                                                 common::core::escape::control_escape(id), held.error().message());
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        text = common::core::files::read_file(perch / "info.json");
        if (!text)
            continue;
        const auto own = own_session_id(*text);
        if (!own) {
            if (text->find(quoted_sid) != std::string::npos) {
                const std::string line = fmt::format(
                    "WARNING: the record of {} does not read as one object with one session_id; left as it is\n",
                    common::core::escape::control_escape(id));
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
            continue;
        }
        if (*own != sid)
            continue;
        auto record = common::core::records::parse_info_json(*text);
        if (record && record->state == PerchState::Psyche)
            continue;

        // The record is read once: what is killed is what it named.
        if (record)
            kill_recorded_process(id, *record);
        if (!record || record->state == PerchState::Working) {
            (void)common::core::no_follow::remove_tree(perch);
        } else {
            common::core::kivery::soft_stop_perch(perch, id);
        }
        const std::string line = status_line(id);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return {};
}

int run(const cli::commands::Commands::CleanupSession& args) {
    if (auto done = cleanup_session_perches(args.session_id); !done)
        return cli::refuse::refuse(done.error());
    return 0;
}

}  // namespace zor::cleanup
