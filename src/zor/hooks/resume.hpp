#pragma once
// Resume injection: when a session starts, tell it about the perches that
// already belong to it (same coding-agent process, listener alive), with the
// commands it needs; for a live agent also its live context and, when its
// listener is gone, how to listen again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "common/core/perch_index.hpp"
#include "common/core/records.hpp"

namespace zor::hooks::resume {

// The <zor-active-perch> block, live or listener form, with its line feed.
std::string active_perch_block(std::string_view id, bool live);
// <psyche-context>: the payload with its trailing white space removed.
std::string psyche_context_block(std::string_view id, std::string_view payload);
// <zor_orphan_warning>: a live perch without a live listener process.
std::string orphan_warning_block(std::string_view id);

// Whether a record so may be one of the coding-agent process `ancestor`: a
// Self kind that records that process or none (any, when there is no
// ancestor). The resume step looks at these perches only.
bool may_resume(const common::core::perch_index::Summary& summary, std::optional<std::uint32_t> ancestor);

// Prints the blocks of every perch of this session, in listing order, and
// records a live agent's re-attach in the working directory's roster. Reports
// nothing and writes nothing to standard error (what the steps it uses would
// warn goes to the null device); prints nothing when the perches can't be listed.
void inject_active_perch_context();

// The session-resume step, given the hook input already read.
void run_with_input(std::string_view input);
// The blocks of this process's perches among a listing already made (as
// common::core::kivery::enumerate_perches gives it, or any part of it that
// holds every perch may_resume takes).
void inject_active_perch_context(const std::vector<std::pair<std::string, common::core::records::InfoJson>>& perches);
// The same blocks as text, for a caller that hands them to the CLI in a form
// of its own; the roster is updated all the same.
std::string active_perch_context(const std::vector<std::pair<std::string, common::core::records::InfoJson>>& perches);

// `zor session-resume`: reads the hook input from standard input; exits 0.
int run(const cli::commands::Commands::SessionResume& args);

}  // namespace zor::hooks::resume
