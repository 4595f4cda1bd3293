#pragma once
// The idle hook: when a Self session goes idle, leave the empty `.more-done`
// sentinel in its Psyche's perch (the wrapper times its echo commune by it).
// The same handler answers the Stop hook with the version check.

#include <string_view>

#include "cli/commands.hpp"

namespace zor::hooks::idle {

// Writes <home>/kivery/<id>-psyche/.more-done when Self is a live session
// (live_self::counts_as_live) with a session id and its Psyche is ready;
// otherwise does nothing. Never reports anything.
void create_more_done_sentinel(std::string_view self_id);

// `zor hook-idle`: reads the hook's JSON from standard input and finds the
// Self perch of its session. For `"hook_event_name":"Stop"` it runs the
// version check for that agent (the changelog block arrives as a message
// from "version-change"); for any other event it sets the sentinel. Prints
// nothing, exits 0.
int run(const cli::commands::Commands::HookIdle& args);

}  // namespace zor::hooks::idle
