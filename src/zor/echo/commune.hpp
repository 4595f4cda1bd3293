#pragma once
// `zor _echo-commune [--force] [--forward-to-self] SESSION_UUID SELF_ID PSYCHE_ID`:
// cuts the excerpt of Self's transcript since the commune cursor, has a small
// model summarise it (a print-mode run of the coding-agent CLI that reads the
// excerpt file), and delivers each commune text of the reply as an
// `echo_commune` envelope to the Psyche and, when forwarded, to Self. A
// window larger than one excerpt is told excerpt by excerpt, oldest first.
// The cursor (zor::echo::cursor) moves past turns only once they were told
// (their briefs delivered, or the model had nothing to tell), to exactly the
// place past the last line read; each excerpt is cut, told and passed under
// the Self's run lock, so runs of one Self at once tell a turn once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "common/core/spawn.hpp"
#include "common/tracked/stamp.hpp"
#include "zor/echo/excerpt.hpp"

namespace zor::echo::commune {

// The note of every brief ("—" is U+2014).
inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief \u2014 auto-fired";
// The recursion guard the summariser's own hooks see.
inline constexpr std::string_view ECHO_COMMUNE_ENV = "ZOR_ECHO_COMMUNE";

// Markers of the reply the prompt asks for.
inline constexpr std::string_view COMMUNE_OPEN = "<commune>";
inline constexpr std::string_view COMMUNE_CLOSE = "</commune>";
inline constexpr std::string_view NOTHING_TO_COMMUNE = "NOTHING_TO_COMMUNE";
inline constexpr std::string_view NO_EXCERPT = "NO_EXCERPT";

// Excerpts (summariser runs) one run tells at most; a larger backlog goes on
// at the next run.
inline constexpr std::size_t EXCERPTS_PER_RUN = 8;

// `<EVENT type="echo_commune" from=".." timestamp=".."<stamp attrs> note="..">body</EVENT>`,
// every value escaped.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const common::tracked::stamp::Stamp& stamp, std::string_view note,
                                 std::string_view body);

using DeliverPsyche = std::function<void(std::string_view target, std::string_view envelope)>;
using DeliverSelf = std::function<void(std::string_view target, std::string_view sender, std::string_view envelope)>;

// One envelope per non-empty text, from "<self_id>-psyche": to the Psyche,
// then (forwarded) the same envelope to Self, text by text.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& texts, std::string_view timestamp,
                              const common::tracked::stamp::Stamp& stamp, bool forward_to_self,
                              const DeliverPsyche& deliver_psyche, const DeliverSelf& deliver_self);

// A prepared, not yet started, summariser run.
struct HaikuCommand {
    std::string program;                       // looked up on PATH
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::string> env_removed;      // absent in the child
    common::core::spawn::EnvList env_set;      // set in the child
};

// "claude -p --model haiku ... --add-dir <psyche dir> --add-dir <transcript dir>",
// run in `psyche_dir` with ZOR_ECHO_COMMUNE=1 and without ZOR_SESSION_ID.
HaikuCommand build_haiku_command(const std::filesystem::path& psyche_dir, std::string_view psyche_dir_text,
                                 std::string_view transcript_dir_text);

// `base` with the command's removals and settings applied.
common::core::spawn::EnvList child_environment(const HaikuCommand& cmd, common::core::spawn::EnvList base);

// The prompt on the summariser's standard input: read the excerpt file,
// answer with <commune> blocks, NOTHING_TO_COMMUNE or NO_EXCERPT.
std::string build_prompt(std::string_view self_id, std::string_view psyche_id,
                         const std::filesystem::path& excerpt, std::uint64_t kept_lines);

// The reply text of the summariser's JSON output, read by the wrapper's reader
// (live::wrapper::claude::extract_response_text, as output asked for as JSON:
// lines that are not JSON are skipped): the "result" string of the one JSON
// object on standard output (else of the last line holding one).
// Errors: no JSON to read it from; "is_error" set (the result is an error
// message, not a summary).
std::expected<std::string, std::string> read_summary_result(std::string_view stdout_text);

// The commune texts of a reply, trimmed: every <commune>...</commune> block
// (an unclosed last block runs to the end), or, without blocks, the whole
// reply. An empty list for NOTHING_TO_COMMUNE. Errors: a blank reply, blocks
// that are all blank, and NO_EXCERPT (the model could not read the excerpt).
std::expected<std::vector<std::string>, std::string> split_commune_texts(std::string_view reply);

// The transcript `<projects_root>/<project>/<session_uuid>.jsonl`: first in
// the project directory of `cwd` (Self's working directory), then in any
// project directory (a Self set up by `poll --setup` records no `cwd`, and
// its session may be anywhere). A session id is unique, and only zor's own
// requests name one. Nothing for an id without the UUID shape: it is part of
// a file name.
std::optional<std::filesystem::path> locate_transcript(const std::filesystem::path& projects_root,
                                                       std::string_view session_uuid,
                                                       const std::optional<std::string>& cwd);

// How long a run waits for the Self's run lock: the longest one excerpt of
// another run takes (the summariser's limit), and a minute more.
std::chrono::seconds run_lock_patience();

struct EchoCommuneOutcome {
    std::vector<excerpt::ExcerptSource> sources;  // one per excerpt cut, in order
    std::optional<std::string> failure;  // why the window was not told to its end
    std::size_t briefs = 0;              // briefs handed to the Psyche or queued for it
    bool nothing_to_tell = false;        // no failure and no brief: empty, or the model said so
    bool cursor_advanced = false;
    std::uint64_t left_lines = 0;        // turns left for the next run once EXCERPTS_PER_RUN were told
    std::optional<std::string> roster_warning;  // why Self's roster was not bumped, when it was not
    std::vector<std::string> notes;      // what the run met on its way (a place it could not read)
};

// The whole run for validated arguments.
EchoCommuneOutcome echo_commune_result(const cli::commands::Commands::EchoCommune& args);

// The handler: refuses malformed identifiers (exit 2), reports on standard
// error, exits 0 when the window was told and 1 when an excerpt of it failed.
int run(const cli::commands::Commands::EchoCommune& args);

}  // namespace zor::echo::commune
