#include "zor/hooks/resume.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/core/kivery.hpp"
#include "common/core/records.hpp"
#include "common/events/hook_output.hpp"
#include "common/core/process.hpp"
#include "live/agent_ids.hpp"
#include "live/context.hpp"
#include "zor/hooks/io.hpp"
#include "zor/hooks/live_self.hpp"
#include "cli/refuse.hpp"

namespace zor::hooks::resume {

using common::core::records::PerchState;

std::string active_perch_block(std::string_view id, bool live) {
    if (!live)
        return fmt::format(
            "<zor-active-perch id=\"{0}\" live=\"false\">\n"
            "You have an active zor listener running as \"{0}\".\n"
            "\n"
            "Key commands:\n"
            "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zor_messages> XML (PreToolUse "
            "hook). Bash + --once fallback also supported. Process and reply with $ZOR reply.\n"
            "- Send messages: $ZOR deliver <target> {0} or $ZOR send <target> {0}\n"
            "- List active agents: $ZOR list\n"
            "- Stop listening: /zoz:force-stop {0}\n"
            "\n"
            "DO NOT run /zoz:listen -- your listener is already active.\n"
            "</zor-active-perch>\n",
            id);
    return fmt::format(
        "<zor-active-perch id=\"{0}\" live=\"true\">\n"
        "You have an active live agent session running as \"{0}\".\n"
        "\n"
        "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
        "\n"
        "Key commands:\n"
        "- Send context updates: /zoz:commune (canonical \xE2\x80\x94 Write tool to .claude/{0}-commune.md per the "
        "skill)\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zor_messages> XML (PreToolUse hook). "
        "Bash + --once fallback also supported. Process and reply with $ZOR reply.\n"
        "- Send messages: $ZOR deliver <target> {0} or $ZOR send <target> {0}\n"
        "- Schedule reminders: $ZOR new-alarm {0} <time> -- <message>\n"
        "- Save context: $LIVE context-save {0} <summary>\n"
        "- Stop session: /zoz:force-stop {0}\n"
        "\n"
        "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
        "Wait for user input or a background task to complete.\n"
        "\n"
        "DO NOT run /zoz:live or /zoz:listen -- your session is already active.\n"
        "</zor-active-perch>\n",
        id);
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
    auto end = payload.find_last_not_of(" \t\n\r\f\v");
    payload = end == std::string_view::npos ? std::string_view{} : payload.substr(0, end + 1);
    return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, payload);
}

std::string orphan_warning_block(std::string_view id) {
    return fmt::format(
        "<zor_orphan_warning id=\"{0}\">\n"
        "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
        "you re-poll.\n"
        "\n"
        "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
        "\xC2\xAB zoz event \xC2\xBB:\n"
        "$ZOR poll {0} listen --live\n"
        "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
        "\n"
        "Or revive the full live session (restarts Psyche too):\n"
        "$LIVE revive {0}\n"
        "</zor_orphan_warning>\n",
        id);
}

namespace {

// The resume step writes nothing to standard error: the steps it uses warn
// on their own (a stamp outside a repository, a store without git, a commit
// that failed), and none of that is for the session that starts. Output to
// standard output is untouched. A roster it left alone (a linked `.claude`)
// is said once, after it.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null_fd >= 0)
            ::dup2(null_fd, STDERR_FILENO);
        if (null_fd >= 0)
            ::close(null_fd);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
    ~QuietStderr() {
        std::cerr.flush();
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

}  // namespace

bool may_resume(const common::core::perch_index::Summary& summary, std::optional<std::uint32_t> ancestor) {
    if (!common::events::hook_output::is_self_kind(summary.state))
        return false;
    return !ancestor || !summary.parent_pid || *summary.parent_pid == *ancestor;
}

namespace {

// The blocks of every perch this session may resume; a roster the project
// refused to take (a linked .claude) is named in `roster_refused`.
std::string perch_blocks(const std::vector<std::pair<std::string, common::core::records::InfoJson>>& perches,
                         std::optional<std::string>& roster_refused) {
    std::string text;
    auto ancestor = common::core::process::get_parent_pid();
    for (const auto& [name, info] : perches) {
        if (!may_resume(common::core::perch_index::Summary::of(info), ancestor))
            continue;
        if (common::core::kivery::is_worker_perch(name))
            continue;
        auto pid = info.pid.numeric();
        if (pid && !common::core::process::is_process_alive(*pid))
            continue;  // a text pid (the busy marker) counts as alive
        // The one answer the clear's reorientation also asks: a listener Self
        // whose Psyche runs (First steps) is live.
        const bool live = live_self::counts_as_live(name, info);
        if (live)
            if (auto bumped = live::agent_ids::bump(name, live::agent_ids::BumpKind::ReAttach); !bumped)
                roster_refused = bumped.error().message;
        std::string out = active_perch_block(name, live);
        if (live) {
            // Standard error is closed to this step: a stored file shown
            // other than as stored says so to the agent, in its block.
            if (auto stored = live::context::download_for_injection(name)) {
                std::string shown;
                for (const auto& warning : stored->warnings)
                    shown += warning + "\n";
                out += psyche_context_block(name, shown + stored->payload);
            }
            // Read again: the listener may have closed since the listing. A
            // listener Self gets its messages through the hooks, with or
            // without a poll: only a live perch asks for its listener back.
            auto listener = common::core::records::get_pid_from_info(common::core::kivery::perch_dir(name));
            if (info.state == PerchState::Live && (!listener || !common::core::process::is_process_alive(*listener)))
                out += orphan_warning_block(name);
        }
        text += out;
    }
    return text;
}

}  // namespace

std::string active_perch_context(const std::vector<std::pair<std::string, common::core::records::InfoJson>>& perches) {
    std::optional<std::string> roster_refused;
    std::string text;
    {
        const QuietStderr quiet;
        text = perch_blocks(perches, roster_refused);
    }
    if (roster_refused)
        std::cerr << "[zor] WARNING: " << *roster_refused << std::endl;
    return text;
}

void inject_active_perch_context(const std::vector<std::pair<std::string, common::core::records::InfoJson>>& perches) {
    (void)io::write_stdout(active_perch_context(perches));
}

void inject_active_perch_context() {
    const auto ancestor = common::core::process::get_parent_pid();
    inject_active_perch_context(
        common::core::perch_index::perches_where([&](std::string_view, const common::core::perch_index::Summary& s) {
            return may_resume(s, ancestor);
        }).perches);
}

void run_with_input(std::string_view /*input*/) { inject_active_perch_context(); }

int run(const cli::commands::Commands::SessionResume&) {
    auto input = io::read_stdin();
    if (!input)
        return cli::refuse::refuse(input.error());
    if (!io::home_usable(io::HOME_WARNING))
        return 0;
    run_with_input(*input);
    return 0;
}

}  // namespace zor::hooks::resume
