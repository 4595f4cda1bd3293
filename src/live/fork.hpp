#pragma once
// Fork: give a new agent identifier a byte-identical copy of an existing
// agent's live context (and memory format), recorded as a tracked commit.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace live::fork {

// Success, or an error text starting with one of "INVALID_SRC:",
// "INVALID_NEW_ID:", "INVALID_FORK:", "COLLISION:", "NO_CONTEXT:" (underscore)
// or "COPY_FAILED:", checked in that order. Every refusal that can be told
// from what is there comes before anything is made, and a fork refused later
// gives up what it made: a refused fork leaves the home tree and the store as
// they were. The new id is claimed in one step: the fork holds a kernel lock
// on the perch's `.fork-claim` for its life, so of forks onto one id at once
// one goes on and the others meet "COLLISION:", and a killed fork's claim
// dies with it (the next fork takes its file over and finishes, doctor --fix
// gives it up). Only a fork that went through marks its claim "forked <src>
// <time>", which keeps the id taken. A perch directory that is a link gives
// "LINKED_PERCH:", a claim that can't be made "CLAIM_FAILED:". Starting the
// new agent is the caller's business.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

/// True when `new_id`'s perch holds a `.fork-claim` that no fork holds and
/// none went through: what a killed fork left.
bool stale_claim(const std::string& new_id);
/// Gives such a claim up with what its fork made: the new id's worktree
/// while it is fresh, and the perch folder the claim made while nothing else
/// is in it (EBUSY when it is no such claim, or no longer).
std::error_code clear_stale_claim(const std::string& new_id);

}  // namespace live::fork
