#include "zor/cleanup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/text.hpp"
#include "common/core/types.hpp"
#include "common/events/hook_output.hpp"
#include "platform/process.hpp"
#include "zor/refuse.hpp"

namespace fs = std::filesystem;
using common::core::types::PerchState;

namespace zor::cleanup {

namespace {

// A record may name a process that has ended, or this very process (a
// cleanup run from inside the perch's own process): only a live process other
// than ourselves is ended.
void kill_recorded_process(const common::core::types::InfoJson& record) {
    auto pid = record.pid.numeric();
    if (!pid || *pid == platform::process::current_pid() || !common::core::types::is_process_alive(*pid))
        return;
    common::core::types::terminate_pid(*pid);
}

}  // namespace

std::string status_line(std::string_view agent_id) {
    return fmt::format("\x1b[36m\u2716 CLEANED:{} (session cleanup)\x1b[0m\n", agent_id);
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

    // Records are compact JSON, so the session shows as this exact text.
    const std::string pattern = fmt::format("\"session_id\":\"{}\"", sid);
    for (const fs::path& perch : common::core::kivery::perch_dirs()) {
        auto text = common::core::files::read_file(perch / "info.json");
        if (!text || !utf8::is_valid(text->begin(), text->end()) || text->find(pattern) == std::string::npos)
            continue;
        const std::string id = common::core::text::lossy_utf8(perch.filename().string());
        auto record = common::core::types::parse_info_json(*text);
        if (record && record->state == PerchState::Psyche)
            continue;

        // The record is read once: what is killed is what it named.
        if (record)
            kill_recorded_process(*record);
        if (!record || record->state == PerchState::Working) {
            std::error_code rm_ec;
            fs::remove_all(perch, rm_ec);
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
        return zor::refuse::refuse(done.error());
    return 0;
}

}  // namespace zor::cleanup
