#include "zor/hooks/idle.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "zor/hooks/io.hpp"
#include "zor/hooks/live_self.hpp"
#include "zor/hooks/pending.hpp"
#include "zor/hooks/version_changelog.hpp"
#include "cli/refuse.hpp"

namespace zor::hooks::idle {

namespace {

// Set, non-empty and valid UTF-8: the summariser's own runs must not mark idleness.
bool inside_echo_commune() {
    const char* v = std::getenv("ZOR_ECHO_COMMUNE");
    if (!v || !*v)
        return false;
    std::string_view text(v);
    return utf8::is_valid(text.begin(), text.end());
}

}  // namespace

void create_more_done_sentinel(std::string_view self_id) {
    if (inside_echo_commune())
        return;
    std::string psyche_id = std::string(self_id) + "-psyche";
    if (!common::core::id_validate::validate_id(self_id) || !common::core::id_validate::validate_id(psyche_id))
        return;
    auto info = common::core::records::read_info_json(common::core::kivery::info_file(self_id));
    if (!info || !live_self::counts_as_live(self_id, *info) || info->session_id.empty())
        return;
    std::error_code ec;
    if (!std::filesystem::exists(common::core::kivery::ready_file(psyche_id), ec))
        return;
    // Truncated in place, never replaced: the wrapper ages the sentinel by its creation time.
    auto path = live::wrapper::echo_fire::sentinel_path(psyche_id);
    (void)common::core::files::write_private_file(path, "", common::core::files::WriteMode::Truncate);
}

int run(const cli::commands::Commands::HookIdle&) {
    const auto read = zor::hooks::io::read_stdin();
    if (!read)
        return cli::refuse::refuse(read.error());
    if (!io::home_usable(io::HOME_WARNING))
        return 0;
    const std::string& input = *read;
    auto self_id = zor::hooks::pending::find_hook_perch(input);
    if (!self_id)
        return 0;
    // The Stop hook runs this handler too: the end of a turn is when the
    // session's own agent is told, once, that the plugin was updated.
    if (io::non_empty_text_key(input, "hook_event_name") == "Stop") {
        if (!inside_echo_commune())
            (void)zor::hooks::version_changelog::version_prompt(*self_id);
        return 0;
    }
    create_more_done_sentinel(*self_id);
    return 0;
}

}  // namespace zor::hooks::idle
