#pragma once
// Fork: give a new agent identifier a byte-identical copy of an existing
// agent's live context (and memory format), recorded as a tracked commit.

#include <expected>
#include <string>
#include <string_view>

namespace live::fork {

// Success, or an error text starting with one of "INVALID_SRC:",
// "INVALID_NEW_ID:", "INVALID_FORK:", "COLLISION:", "NO_CONTEXT:" (underscore)
// or "COPY_FAILED:", checked in that order. The new id is claimed in one step
// before anything is written (its perch gets a `.fork-claim` file made
// exclusively): of forks onto one id at once, one goes on and the others meet
// "COLLISION:"; a perch directory that is a link gives "LINKED_PERCH:", a
// claim that can't be made "CLAIM_FAILED:". Starting the new agent is the
// caller's business.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace live::fork
