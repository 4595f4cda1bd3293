/*
 * Decides whether a starting session gets the one-time primer prompt, and builds that prompt.
 * take_offer checks the auto-pick rules first, then that a person attends the session, and last
 * calls claim_offer. claim_offer creates a record file exclusively, so across all sessions only
 * the first to claim wins. The prompt is HEAD, then the current version, then TAIL. If the
 * session-start hook cannot print the primer, it calls release_offer, which removes the record so
 * a later start can claim the offer again.
 */
#include "zor/hooks/primer.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "common/core/files.hpp"
#include "common/core/kivery.hpp"
#include "common/core/no_follow.hpp"
#include "zor/hooks/auto_pick.hpp"
#include "zor/hooks/version_changelog.hpp"

namespace zor::hooks::primer {

namespace fs = std::filesystem;

namespace {

// The CLI tells its hooks whether a person attends the session:
// CLAUDE_CODE_SESSION_ATTENDED is "1" in an interactive session and "0" in a
// headless `claude -p` run (a script, the Psyche's and the summariser's runs),
// set by the CLI itself whatever it inherited. A CLI that does not set it
// still names its entry point, "cli" only when interactive.
bool attended_session() {
    // A set variable decides on its own, even when it is "0": with CLAUDE_CODE_SESSION_ATTENDED=0
    // and CLAUDE_CODE_ENTRYPOINT=cli the result is false. The entry point is read only when the
    // variable is absent.
    if (const char* attended = std::getenv("CLAUDE_CODE_SESSION_ATTENDED"))
        return std::string_view(attended) == "1";
    const char* entry = std::getenv("CLAUDE_CODE_ENTRYPOINT");
    return entry && std::string_view(entry) == "cli";
}

constexpr std::string_view HEAD =
    "<zoz-primer>\n"
    "  <version>";

constexpr std::string_view TAIL =
    "</version>\n"
    "  <instructions>\n"
    "The ZOZ plugin was just installed on this machine. This is a one-time primer prompt.\n"
    "\n"
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):\n"
    "  1. \"Yes\" \u2014 show the primer\n"
    "  2. \"Skip\" \u2014 skip the primer\n"
    "\n"
    "Question wording (verbatim): \"The ZOZ plugin is installed! Do you want a brief primer?\"\n"
    "\n"
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the steps, do NOT change the slash command names:\n"
    "\n"
    "--- ZOZ Getting Started ---\n"
    "1. Start a live agent: Call `/live` in any session\n"
    "2. `/clear` whenever you want: Your live agent will retain the important details across sessions.\n"
    "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens routinely in the background, too\n"
    "4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have your live agent do it!\n"
    "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, the live agent's background \"psyche\" will capture everything from before the session ended\n"
    "\n"
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and continue with whatever the user does next.\n"
    "\n"
    "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer is suppressed forever after this invocation.\n"
    "  </instructions>\n"
    "</zoz-primer>";

}  // namespace

// The version goes between HEAD and TAIL, so it lands inside the <version> element that HEAD opens
// and TAIL closes.
std::string build_primer_body() {
    std::string body(HEAD);
    body += zor::hooks::version_changelog::current_version();
    body += TAIL;
    return body;
}

fs::path record_path() { return common::core::kivery::ver_ezud() / "primer-offered.json"; }

bool claim_offer() {
    const fs::path path = record_path();
    // O_EXCL: of two sessions starting together, only one creates the record.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // This covers a record that already exists (another session claimed the offer) as well as any
    // other open failure, such as a missing directory. In every such case no primer is offered.
    if (fd < 0)
        return false;
    (void)common::core::files::write_all(
        fd, fmt::format("{{\"version\":\"{}\"}}", zor::hooks::version_changelog::current_version()));
    ::close(fd);
    // The record's existence is the claim. Its version content is written on a best-effort basis
    // and is not read back here.
    return true;
}

// Removing the record lets the next session that starts claim the offer again; the removal's
// result is ignored.
void release_offer() {
    (void)common::core::no_follow::remove_entry(record_path());
}

std::optional<std::string> take_offer(std::string_view input) {
    const auto env = auto_pick::AutoPickEnvSnapshot::capture();
    const auto source = auto_pick::parse_auto_pick_source_input(input);
    // claim_offer comes last, so a headless or auto-pick-excluded start never creates the record
    // and never uses up the one-time offer.
    if (!auto_pick::should_emit_auto_pick(env, source, false) || !attended_session() || !claim_offer())
        return std::nullopt;
    return build_primer_body();
}

}  // namespace zor::hooks::primer
