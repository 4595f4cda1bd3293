#pragma once
// What the wrapper says to the coding-agent CLI and how it reads the answer:
// the fixed option lists, the input text, the child's environment, the
// answer's text and the one-line summary of a message for the log.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/spawn.hpp"

namespace live::wrapper::claude {

inline constexpr std::string_view DEFAULT_CLI = "claude";
// Another launcher of the same CLI, tried when `claude` gives no answer.
inline constexpr std::string_view FALLBACK_CLI = "ccs";
// Set by the session-start hook for Self's session; the Psyche's runs must not
// take it for theirs.
inline constexpr std::string_view SESSION_ID_ENV = "ZOR_SESSION_ID";

// Options after "-p --resume <uuid>" (or "-p --session-id <uuid>"). Edits stay
// confined to the working directory (the tracked store): no permission bypass.
std::vector<std::string> run_options();

// "-p", "--resume", uuid, then run_options(): every run on the Psyche's session.
std::vector<std::string> resume_args(std::string_view session_uuid);
// "-p", "--session-id", uuid, then run_options(): a fresh session under our id.
std::vector<std::string> fresh_session_args(std::string_view session_uuid);

// "[Current time: <time>]\n<message><passive context>".
std::string compose_input(std::string_view local_time, std::string_view message, std::string_view passive);

// `env` without ZOR_SESSION_ID; nothing added.
common::core::spawn::EnvList child_environment(common::core::spawn::EnvList env);

// The one run of the coding-agent CLI, the Psyche's and the summariser's:
// `program` with `args` in `cwd`, `env` its whole environment, `input` on
// standard input, both outputs captured. It runs under a watcher: its end is
// its process's exit, and nothing it started outlives it (at its exit, at the
// time limit, cli_run_timeout(), or when its starter is gone). Its mark names
// `perch_id` (the Psyche's perch), so what a run left when its starter and
// watcher were both killed is found again (common::core::leftovers).
common::core::spawn::ChildSpec cli_run(std::string_view perch_id, std::string program, std::vector<std::string> args,
                                       std::string cwd, common::core::spawn::EnvList env, std::string input);

// The CLI's answer on standard output, read one way for every run (the
// Psyche's and the summariser's): `text` is the trimmed plain output, the
// "result" of one JSON object, or from JSON lines the assistant's text parts
// (else the last "result"). JSON goes through the strict reader, so a line
// that names a key twice is no JSON line; with it come the form the text was
// read from and whether the CLI flagged it as an error.
struct Answer {
    enum class Form {
        Plain,      // no JSON to take it from: the trimmed output itself
        Result,     // the "result" text of one JSON object, or of the last JSON line holding one
        Assistant,  // the text parts of "assistant" JSON lines, joined by line feeds
    };
    std::string text;
    Form form = Form::Plain;
    // An object the answer was read from says "is_error": true: the text is
    // the CLI's complaint (a credit or API error), never an answer.
    bool is_error = false;
};
// What the run asked the CLI for. The Psyche's runs ask for text, so their
// output is read as JSON only when it is JSON as a whole or every non-empty
// line of it is: a plain answer that quotes a JSON line is text, all of it.
// A run that asked for JSON (the summariser's) skips the lines that are not
// JSON, such as a launcher's notice.
enum class Asked { Text, Json };
Answer extract_response_text(std::string_view stdout_text, Asked asked = Asked::Text);

// The "[MSG] from=...: \"...\"" values: the trimmed message's first line cut
// to 40 characters, and its other lines joined by blanks, cut to 100
// characters, then trimmed.
std::pair<std::string, std::string> message_summary(std::string_view message);

// A fresh random session id in the 8-4-4-4-12 layout (version 4).
std::string new_session_uuid();

}  // namespace live::wrapper::claude
