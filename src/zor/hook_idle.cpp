#include "zor/hook_idle.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "zor/hook_io.hpp"
#include "zor/hooks.hpp"
#include "zor/version_changelog.hpp"
#include "zor/refuse.hpp"

namespace zor::hook_idle {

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
    auto info = common::core::types::read_info_json(common::core::kivery::info_file(self_id));
    if (!info || info->state != common::core::types::PerchState::Live || info->session_id.empty())
        return;
    std::error_code ec;
    if (!std::filesystem::exists(common::core::kivery::ready_file(psyche_id), ec))
        return;
    // Truncated in place, never replaced: the wrapper ages the sentinel by its creation time.
    auto path = live::wrapper::echo_fire::sentinel_path(psyche_id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

int run(const cli::commands::Commands::HookIdle&) {
    const auto read = zor::hook_io::read_stdin();
    if (!read)
        return zor::refuse::refuse(read.error());
    const std::string& input = *read;
    auto self_id = zor::hooks::find_hook_perch(input);
    if (!self_id)
        return 0;
    // The Stop hook runs this handler too: the end of a turn is when the
    // session's own agent is told, once, that the plugin was updated.
    if (hook_io::non_empty_text_key(input, "hook_event_name") == "Stop") {
        if (!inside_echo_commune())
            (void)zor::version_changelog::version_prompt(*self_id);
        return 0;
    }
    create_more_done_sentinel(*self_id);
    return 0;
}

}  // namespace zor::hook_idle
