/*
 * Summarises what a Self agent did in its session transcript and delivers the summaries to its
 * Psyche as echo_commune events. echo_commune_result finds the transcript and makes a private
 * excerpt file. It then loops, holding the Self's run lock each round: it reads the cursor, cuts
 * the next window into the excerpt, runs a restricted CLI summariser on it, splits the reply into
 * commune texts, delivers them, and advances the cursor. The loop stops when nothing is left or
 * after EXCERPTS_PER_RUN rounds. Every exit goes through a finish step that removes the excerpt.
 * run checks the arguments and reports the outcome on standard error.
 */
#include "zor/echo/commune.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/refusal.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/msg/send.hpp"
#include "common/tracked/repo.hpp"
#include "live/agent_ids.hpp"
#include "live/wrapper/classify.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/handoff.hpp"
#include "cli/refuse.hpp"
#include "zor/echo/cursor.hpp"

namespace zor::echo::commune {

namespace fs = std::filesystem;
using live::wrapper::classify::ascii_lower;
using namespace zor::echo::excerpt;

namespace {

// The summariser may read files and look at git history, nothing else.
constexpr std::string_view ALLOWED_TOOLS = "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

// The comparison is case-insensitive in ASCII, so a sentinel answer written in any letter case
// still matches.
bool equals_token(std::string_view text, std::string_view token) {
    return ascii_lower(text) == ascii_lower(token);
}

// Starts the CLI run built by the wrapper, with output captured and the environment derived from
// the current one. Only a start failure becomes an error text; a timeout or a nonzero exit comes
// back as a value for the caller to judge.
std::expected<common::core::spawn::CapturedOutput, std::string> run_summariser(const HaikuCommand& cmd,
                                                                             std::string_view psyche_id,
                                                                             std::string prompt) {
    auto run = common::core::spawn::spawn_capture_no_inherit(live::wrapper::claude::cli_run(
        psyche_id, cmd.program, cmd.args, cmd.cwd.string(), child_environment(cmd, common::core::spawn::current_environment()),
        std::move(prompt)));
    if (!run)
        return std::unexpected(common::core::spawn::describe(run.error()));
    return std::move(*run);
}

// Trimming first keeps leading blank lines from giving an empty result: "\n  boom\nmore" trims to
// "boom\nmore" and yields "boom". Text with no newline is returned whole.
std::string first_line(std::string_view text) {
    text = common::core::text::trim_ws(text);
    return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

// from, timestamp and note are escaped as attributes and the body as element text. The stamp's
// attributes are spliced in between them as they come.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const common::tracked::stamp::Stamp& stamp, std::string_view note,
                                 std::string_view body) {
    using common::core::escape::event_attr_escape;
    std::string out = "<EVENT type=\"echo_commune\" from=\"";
    out += event_attr_escape(from);
    out += "\" timestamp=\"";
    out += event_attr_escape(timestamp);
    out += '"';
    // This is appended right after a closing quote and before " note=", so any attributes it
    // yields need their own leading space.
    out += stamp.event_attrs();
    out += " note=\"";
    out += event_attr_escape(note);
    out += "\">";
    out += common::core::escape::event_body_escape(body);
    out += "</EVENT>";
    return out;
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& texts, std::string_view timestamp,
                              const common::tracked::stamp::Stamp& stamp, bool forward_to_self,
                              const DeliverPsyche& deliver_psyche, const DeliverSelf& deliver_self) {
    // The sender is the Self id with "-psyche" appended, e.g. "ada" becomes "ada-psyche".
    const std::string from = std::string(self_id) + "-psyche";
    for (const auto& text : texts) {
        // An empty text would make an empty event, so it is skipped.
        if (text.empty())
            continue;
        const std::string envelope = compose_echo_commune(from, timestamp, stamp, ECHO_COMMUNE_NOTE, text);
        // A failing delivery must not cost the others.
        try {
            // Any exception from either callback is swallowed, so the remaining texts and the
            // Self's copy still go out.
            deliver_psyche(psyche_id, envelope);
        } catch (...) {
        }
        // The same envelope goes to the Self only when forwarding was asked for, sent under the
        // Psyche's name.
        if (forward_to_self) {
            try {
                deliver_self(self_id, from, envelope);
            } catch (...) {
            }
        }
    }
}

// The summariser runs the haiku model at low effort with JSON output, keeps no session, has slash
// commands off, is limited to ALLOWED_TOOLS, and can reach only the Psyche directory and the
// transcript's directory. It runs in the Psyche directory.
HaikuCommand build_haiku_command(const fs::path& psyche_dir, std::string_view psyche_dir_text,
                                 std::string_view transcript_dir_text) {
    HaikuCommand cmd;
    cmd.program = "claude";
    cmd.args = {"-p",
                "--model",
                "haiku",
                "--effort",
                "low",
                "--output-format",
                "json",
                "--no-session-persistence",
                "--disable-slash-commands",
                "--allowed-tools",
                std::string(ALLOWED_TOOLS),
                "--add-dir",
                std::string(psyche_dir_text),
                "--add-dir",
                std::string(transcript_dir_text)};
    cmd.cwd = psyche_dir;
    // The child loses the session id variable and gets ECHO_COMMUNE_ENV set to "1";
    // child_environment applies both to the base environment.
    cmd.env_removed = {std::string(live::wrapper::claude::SESSION_ID_ENV)};
    cmd.env_set = {{std::string(ECHO_COMMUNE_ENV), "1"}};
    return cmd;
}

// Drops every variable whose key matches a removed name under env_key_eq, then applies each
// env_set pair in order to what remains.
common::core::spawn::EnvList child_environment(const HaikuCommand& cmd, common::core::spawn::EnvList base) {
    std::erase_if(base, [&](const auto& kv) {
        return std::any_of(cmd.env_removed.begin(), cmd.env_removed.end(),
                           [&](const std::string& name) { return live::wrapper::handoff::env_key_eq(kv.first, name); });
    });
    for (const auto& [name, value] : cmd.env_set)
        base = common::core::spawn::with_env(std::move(base), name, value);
    return base;
}

std::string build_prompt(std::string_view self_id, std::string_view psyche_id, const fs::path& excerpt,
                         std::uint64_t kept_lines) {
    // The prompt names the excerpt path with forward slashes, its line count, the open and close
    // markers and the two sentinel answers. split_commune_texts parses exactly these forms.
    // cut_mark(1234) is a sample mark, trimmed so it fits inside the quotes.
    return fmt::format(
        "You write echo communes: short updates that tell {psyche}, the Psyche (a background companion agent), "
        "what its Self agent {self} has been doing.\n"
        "\n"
        "Read the file {file} with the Read tool. It holds {lines} JSON lines of {self}'s session transcript, "
        "oldest first, covering only the time since the last update: \"user\" lines are what the user typed, "
        "\"assistant\" lines are {self}'s replies and reasoning (in message.content). A text too long for the "
        "file keeps its beginning and ends in a mark such as \"{cut}\". If a line leaves "
        "something unclear you may look at git history with the allowed git commands; change nothing.\n"
        "\n"
        "Then answer with the update for {psyche}:\n"
        "- what the user asked for, what {self} did or decided, what is still open, and anything worth "
        "remembering (files, commands, errors, decisions), concretely;\n"
        "- plain prose or short bullet points, at most 250 words per update, no greeting, no preamble, "
        "no questions;\n"
        "- each update between a line {open} and a line {close}; one update is usual, more only for "
        "clearly separate pieces of work.\n"
        "If the excerpt holds nothing worth telling, answer only {nothing}. If you cannot read the file, "
        "answer only {no_excerpt}. Write nothing outside these forms.\n",
        fmt::arg("psyche", psyche_id), fmt::arg("self", self_id),
        fmt::arg("file", common::tracked::repo::to_forward_slash(excerpt)), fmt::arg("lines", kept_lines),
        fmt::arg("open", COMMUNE_OPEN), fmt::arg("close", COMMUNE_CLOSE), fmt::arg("nothing", NOTHING_TO_COMMUNE),
        fmt::arg("no_excerpt", NO_EXCERPT), fmt::arg("cut", common::core::text::trim_ws(cut_mark(1234))));
}

// An error answer becomes a failure carrying only its first line. A plain, non-JSON answer is
// refused, since the command asks for JSON output.
std::expected<std::string, std::string> read_summary_result(std::string_view stdout_text) {
    const auto answer = live::wrapper::claude::extract_response_text(stdout_text, live::wrapper::claude::Asked::Json);
    if (answer.is_error)
        return std::unexpected(fmt::format("the run reported an error: {}", first_line(answer.text)));
    if (answer.form == live::wrapper::claude::Answer::Form::Plain)
        return std::unexpected(std::string("no JSON result text on standard output"));
    return answer.text;
}

// Markers are searched in a lowered copy and the offsets found there cut the original text. With
// no open marker the whole reply is one piece. Otherwise, text before the first open and between a
// close and the next open is dropped. Example: "x<open>A<close>junk<open>B" gives "A" and "B",
// where B runs to the end because its block is unclosed.
std::expected<std::vector<std::string>, std::string> split_commune_texts(std::string_view reply) {
    std::string_view text = common::core::text::trim_ws(reply);
    if (text.empty())
        return std::unexpected(std::string("empty reply"));

    std::vector<std::string_view> pieces;
    const std::string folded = ascii_lower(text);
    std::size_t open = folded.find(COMMUNE_OPEN);
    if (open == std::string::npos)
        pieces.push_back(text);
    while (open != std::string::npos) {
        const std::size_t start = open + COMMUNE_OPEN.size();
        const std::size_t close = folded.find(COMMUNE_CLOSE, start);
        const std::size_t next_open = folded.find(COMMUNE_OPEN, start);
        // A block left open (a cut-off reply) ends at the next block or the end.
        std::size_t end = std::min(close, next_open);
        // std::min of two npos values is npos, so a block with neither a close nor a later open
        // runs to the end of the reply.
        if (end == std::string::npos)
            end = text.size();
        pieces.push_back(text.substr(start, end - start));
        // The search resumes at the block's end, so the open marker that cut it short is found
        // again and starts the next piece.
        open = folded.find(COMMUNE_OPEN, end);
    }

    std::vector<std::string> texts;
    bool nothing = false;
    for (std::string_view piece : pieces) {
        piece = common::core::text::trim_ws(piece);
        if (piece.empty())
            continue;
        // A single NO_EXCERPT piece fails the whole reply, even when other pieces held text.
        if (equals_token(piece, NO_EXCERPT))
            return std::unexpected(std::string("the summariser could not read the excerpt"));
        // The nothing token is not delivered but marks the reply as answered. A reply holding only
        // that token returns an empty list rather than an error.
        if (equals_token(piece, NOTHING_TO_COMMUNE)) {
            nothing = true;
            continue;
        }
        texts.emplace_back(piece);
    }
    // Example: "<open>  <close>" leaves only a blank piece and no nothing token, so it is an
    // error.
    if (texts.empty() && !nothing)
        return std::unexpected(std::string("no commune text in the reply"));
    return texts;
}

// A session id that is not UUID-shaped finds nothing. Otherwise the project folder derived from
// the Self's cwd is tried first, then every project subdirectory.
std::optional<fs::path> locate_transcript(const fs::path& projects_root, std::string_view session_uuid,
                                          const std::optional<std::string>& cwd) {
    if (!live::wrapper::classify::is_uuid_shape(session_uuid))
        return std::nullopt;
    const std::string name = std::string(session_uuid) + ".jsonl";
    std::error_code ec;
    if (cwd && !cwd->empty()) {
        fs::path own = projects_root / common::tracked::repo::encode_project_path(*cwd) / name;
        if (fs::is_regular_file(own, ec))
            return own;
    }
    // In a fixed order, should the id ever stand in two projects.
    std::vector<fs::path> found;
    // A root that can't be listed ends the scan quietly with nothing found; an entry that errors
    // is skipped.
    for (fs::directory_iterator it(projects_root, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path candidate = it->path() / name;
        std::error_code entry_ec;
        if (it->is_directory(entry_ec) && fs::is_regular_file(candidate, entry_ec))
            found.push_back(std::move(candidate));
    }
    if (found.empty())
        return std::nullopt;
    // When several projects hold the file, the smallest path is chosen, so repeated runs settle on
    // the same one.
    return *std::min_element(found.begin(), found.end());
}

// Waiting 60 s beyond the CLI run timeout lets a second run outlast a first that holds the lock
// through a whole summariser run.
std::chrono::seconds run_lock_patience() { return common::core::spawn::cli_run_timeout() + std::chrono::seconds(60); }

EchoCommuneOutcome echo_commune_result(const cli::commands::Commands::EchoCommune& args) {
    EchoCommuneOutcome out;
    // A missing or unreadable record leaves self_cwd empty. Then no roster bump happens and the
    // stamp is taken in the current directory.
    const auto info = common::core::records::read_info_json(common::core::kivery::info_file(args.self_id));
    const std::optional<std::string> self_cwd = info ? info->cwd : std::nullopt;
    const fs::path psyche_dir = fs::absolute(common::core::kivery::psyche_dir());
    std::error_code ec;
    const bool self_dir = self_cwd && fs::is_directory(*self_cwd, ec);

    // Without the CLI's config directory there is no transcript to find.
    const auto projects = common::tracked::repo::claude_projects_root();
    auto transcript = projects ? locate_transcript(*projects, args.session_uuid, self_cwd) : std::nullopt;
    std::optional<fs::path> excerpt;
    // Removes the excerpt if one was made. It bumps the Self's roster entry only when a brief went
    // out and the Self's cwd is a directory; a bump failure is kept as a warning, not a failure.
    // nothing_to_tell is set only with no failure and no brief.
    auto finish = [&](std::optional<std::string> failure) {
        if (excerpt)
            (void)common::core::no_follow::remove_entry(*excerpt);
        if (out.briefs > 0 && self_dir)
            if (auto bumped = live::agent_ids::bump_at(fs::path(*self_cwd) / live::agent_ids::global_path(),
                                                       args.self_id, live::agent_ids::BumpKind::EchoCommune);
                !bumped)
                out.roster_warning = bumped.error().message;
        out.nothing_to_tell = !failure && out.briefs == 0;
        out.failure = std::move(failure);
        return out;
    };
    const auto missing = [&] {
        return fmt::format("transcript of session {} not found below {}", args.session_uuid,
                           projects ? projects->string() : std::string("the CLI's projects directory"));
    };

    // One excerpt summarised and its briefs delivered; the failure otherwise.
    auto tell = [&](std::uint64_t kept_lines) -> std::optional<std::string> {
        // Both directories are passed with forward slashes, matching the excerpt path given in the
        // prompt.
        const HaikuCommand cmd = build_haiku_command(psyche_dir, common::tracked::repo::to_forward_slash(psyche_dir),
                                                     common::tracked::repo::to_forward_slash(transcript->parent_path()));
        auto run = run_summariser(cmd, args.psyche_id, build_prompt(args.self_id, args.psyche_id, *excerpt, kept_lines));
        // Checked in order: start, timeout, exit code, dropped output, result, split. Any failure
        // returns before delivery, so the caller leaves the cursor where it was.
        if (!run)
            return fmt::format("summariser did not start: {}", run.error());
        if (run->timed_out)
            return fmt::format("summariser timed out after {}s; it was ended with everything it started",
                               common::core::spawn::cli_run_timeout().count());
        if (run->exit_code != 0)
            return fmt::format("summariser exited with {}: {}", run->exit_code, first_line(run->stderr));
        // A cut reply is no reply: its end, where the JSON closes, is gone.
        if (run->stdout_dropped)
            return fmt::format("summariser reply too long: kept {} bytes, dropped {}", run->stdout.size(),
                               run->stdout_dropped);
        auto result = read_summary_result(run->stdout);
        if (!result)
            return fmt::format("summariser reply unusable: {}", result.error());
        auto texts = split_commune_texts(*result);
        if (!texts)
            return fmt::format("summariser reply unusable: {}", texts.error());

        std::error_code cwd_ec;
        // If the Self's cwd is not a directory, the process's current directory is used; on error
        // current_path yields an empty path.
        const fs::path stamp_dir = self_dir ? fs::path(*self_cwd) : fs::current_path(cwd_ec);
        const common::tracked::stamp::Stamp stamp = common::tracked::stamp::stamp_in(stamp_dir);
        bool psyche_lost = false;
        // Each Psyche delivery that succeeds counts as a brief, and any that fails sets
        // psyche_lost. The results of the Self forwards are ignored.
        dispatch_commune_markers(
            args.self_id, args.psyche_id, *texts,
            common::core::time::now_local_rfc3339(), stamp, args.forward_to_self,
            [&](std::string_view target, std::string_view envelope) {
                if (common::msg::send::deliver_own(target, "", envelope))
                    ++out.briefs;
                else
                    psyche_lost = true;
            },
            [](std::string_view target, std::string_view sender, std::string_view envelope) {
                (void)common::msg::send::deliver_own(target, sender, envelope);
            });
        // One lost brief fails the round even after others arrived. The cursor stays put, so the
        // next run tells this excerpt again.
        if (psyche_lost)
            return std::string("a brief could neither reach the Psyche nor be queued for it");
        return std::nullopt;
    };

    // A Missing source is still recorded so that run prints an excerpt line for it.
    if (!transcript) {
        out.sources.push_back({ExcerptSource::Missing{}});
        return finish(missing());
    }
    // The run's own excerpt file, made before anything is cut into it: no
    // other run, of this Self or another, ever writes it. Those of runs of
    // this Self that were killed go first.
    if (auto dir = common::core::no_follow::Dir::open(psyche_dir))
        common::core::kivery::remove_leftover_temps(*dir,
                                                    std::string(common::core::kivery::ECHO_INPUT_PREFIX) + args.self_id,
                                                    common::core::kivery::ECHO_INPUT_SUFFIX);
    // The token names this run's excerpt file; failing to get one ends the run before any file
    // exists.
    auto token = common::core::kivery::epoch_pid_token();
    if (!token)
        return finish(token.error());
    const fs::path own = common::core::kivery::echo_input_path(args.self_id, *token);
    // CreateNew refuses a path that already exists. A returned error ends the run, and since
    // excerpt is still unset, finish removes nothing.
    if (auto made = common::core::files::write_private_file(own, "", common::core::files::WriteMode::CreateNew))
        return finish(fmt::format("cannot make the excerpt file {}: {}", own.string(), made.message()));
    // excerpt is set only after the file is created, so finish removes only a file this run made.
    excerpt = own;

    // The window goes excerpt by excerpt, oldest first, and the cursor follows
    // each one told: a failure keeps what is untold for the next run, and what
    // one excerpt cannot hold is not left to a run that may name another
    // session (this one ended in a clear or a compact, or Self is gone). Each
    // excerpt is cut, told and passed under the Self's run lock: a second run
    // meanwhile waits, then finds only what is new since.
    for (std::size_t round = 1;; ++round) {
        // held is released at the end of each round, so another run can take the lock between
        // excerpts.
        auto held = common::core::lock::FileLock::file(common::core::kivery::echo_commune_lock_path(args.self_id),
                                                       run_lock_patience());
        if (!held)
            return finish(fmt::format("another echo commune of {} kept the cursor: {}", args.self_id,
                                      held.error().message()));
        auto read = cursor::read_cursor(args.self_id);
        // An unreadable cursor place is noted and does not stop the run; the note says the
        // cursor's seconds are used instead.
        if (read.place_error)
            out.notes.push_back(*read.place_error + "; going by its seconds");
        std::error_code size_ec;
        const std::uint64_t size = fs::file_size(*transcript, size_ec);
        // If the transcript's size can't be read, the window is computed with size 0.
        const excerpt::Window window = cursor::window_for(read.cursor, args.session_uuid, size_ec ? 0 : size);
        // One source is appended per round, so run logs one line per excerpt.
        out.sources.push_back(classify_excerpt(extract_excerpt(*transcript, *excerpt, window, EXCERPT_CAP_BYTES)));
        const ExcerptSource& source = out.sources.back();
        if (std::holds_alternative<ExcerptSource::Missing>(source.value))
            return finish(missing());
        if (const auto* io = std::get_if<ExcerptSource::IoErr>(&source.value))
            return finish(io->message);
        const ExcerptStats stats = std::get<ExcerptSource::Ok>(source.value).stats;
        // Lines remain but none could be kept; the failure reports that no turn fits the excerpt's
        // budget.
        if (stats.kept_lines == 0 && stats.left_lines > 0)
            return finish(std::string("no turn fits the excerpt's budget"));
        if (stats.kept_lines > 0)
            if (auto failure = tell(stats.kept_lines))
                return finish(std::move(failure));
        // The cursor moves when the excerpt got past the window's start or carries a last stamp,
        // even with no kept lines.
        if (stats.next_offset != window.from_offset || stats.last_stamp) {
            auto moved = cursor::advance_cursor(args.self_id, args.session_uuid, stats.next_offset, stats.last_stamp);
            if (!moved)
                return finish(fmt::format("the cursor did not move past what was told ({}): the next run tells it "
                                          "again",
                                          moved.error()));
            out.cursor_advanced = true;
        }
        if (stats.left_lines == 0)
            break;
        // After the last allowed round, the untold count is kept so run can report what is left
        // for the next run.
        if (round == EXCERPTS_PER_RUN) {
            out.left_lines = stats.left_lines;
            break;
        }
    }
    return finish(std::nullopt);
}

// Rejects a non-UUID session, or an invalid Self or Psyche id, with exit code 2 before anything is
// read. The exit code is 1 whenever a failure occurred, even after some briefs went out.
int run(const cli::commands::Commands::EchoCommune& args) {
    if (!live::wrapper::classify::is_uuid_shape(args.session_uuid))
        return cli::refuse::refuse("INVALID_SESSION:" + args.session_uuid + " is not a session UUID", 2);
    for (const std::string* id : {&args.self_id, &args.psyche_id})
        if (!common::core::id_validate::validate_id(*id))
            return cli::refuse::refuse(common::core::refusal::invalid_id(*id), 2);
    const EchoCommuneOutcome out = echo_commune_result(args);
    for (const auto& source : out.sources) {
        const auto tag = source.tag();
        std::cerr << fmt::format("[ECHO-COMMUNE] session={} excerpt={} kept_bytes={} kept_lines={} unreadable_lines={}",
                                 args.session_uuid, tag.tag, tag.kept_bytes, tag.kept_lines, tag.unreadable_lines);
        if (const auto* ok = std::get_if<ExcerptSource::Ok>(&source.value))
            std::cerr << fmt::format(" cut_lines={} left_lines={}", ok->stats.cut_lines, ok->stats.left_lines);
        std::cerr << '\n';
    }
    if (out.briefs > 0)
        std::cerr << fmt::format("[ECHO-COMMUNE] {} brief(s) to {}{}\n", out.briefs, args.psyche_id,
                                 args.forward_to_self ? fmt::format(" and {}", args.self_id) : "");
    // "no further brief" means some briefs were delivered before the failure.
    if (out.failure)
        std::cerr << (out.briefs > 0 ? "[ECHO-COMMUNE] no further brief: " : "[ECHO-COMMUNE] no brief: ")
                  << *out.failure << '\n';
    else if (out.nothing_to_tell)
        std::cerr << "[ECHO-COMMUNE] nothing to tell\n";
    if (out.left_lines > 0)
        std::cerr << fmt::format("[ECHO-COMMUNE] {} turn(s) left for the next run\n", out.left_lines);
    if (out.roster_warning)
        std::cerr << "WARNING: " << *out.roster_warning << '\n';
    for (const auto& note : out.notes)
        std::cerr << "[ECHO-COMMUNE] " << note << '\n';
    // The cursor line is always printed last, telling whether any round moved it.
    std::cerr << fmt::format("[ECHO-COMMUNE] cursor {}\n", out.cursor_advanced ? "advanced" : "kept");
    std::cerr.flush();
    return out.failure ? 1 : 0;
}

}  // namespace zor::echo::commune
