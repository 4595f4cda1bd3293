#include "zor/hook_idle.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/types.hpp"
#include "common/events/hook_output.hpp"
#include "live/wrapper/echo_fire.hpp"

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
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto doc = nlohmann::json::parse(input, nullptr, false);
    std::string session_id;
    if (doc.is_object()) {
        auto sid = doc.find("session_id");
        if (sid != doc.end() && sid->is_string())
            session_id = sid->get<std::string>();
    }
    std::optional<std::string> self_id = session_id.empty()
                                             ? common::events::hook_output::find_perch_by_parent_pid()
                                             : common::events::hook_output::find_perch_by_session(session_id);
    if (self_id)
        create_more_done_sentinel(*self_id);
    return 0;
}

}  // namespace zor::hook_idle
