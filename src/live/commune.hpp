#pragma once
// A communal update from a live agent to its own Psyche: a stamped commune
// envelope handed to the live Psyche or queued in its spool.

#include <expected>
#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace live::commune {

struct CommuneOutcome {
    std::string psyche_id;
    bool delivered = false;  // taken by the Psyche's listener; false: queued in its spool
    std::string roster_warning{};  // why the roster was left alone, when it was
    bool roster_failed = false;    // its update failed (lock not had, write refused): the command fails
};

// `<EVENT type="commune" timestamp="<ts>"<stamp attrs>>escaped body</EVENT>`.
std::string commune_envelope(std::string_view timestamp, const common::tracked::stamp::Stamp& stamp, std::string_view body);

// The token of a commune neither handed over nor queued.
inline constexpr std::string_view COMMUNE_FAILED_PREFIX = "COMMUNE_FAILED:";

// Errors: "INVALID_ID:<id>", "empty commune body", "NO_PERCH:<psyche> has no
// perch (start a live session first)", "COMMUNE_FAILED:<psyche> <why>" (the
// cursor and the roster are then left alone).
std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id, std::string_view body);

// Ready marker present and the recorded process (or, failing it, its parent)
// alive; a perch without a numeric pid counts as live.
bool is_commune_target_live(std::string_view id);

}  // namespace live::commune
