#pragma once
// Graceful end of a live agent: the init-signoff envelope to its Psyche, the
// signoff row, then the agent's process ends and its perch is soft-stopped.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"
#include "live/published_session.hpp"

namespace live::signoff {

inline constexpr std::string_view SIGNOFF_BODY = "Signoff initiated by Self";
inline constexpr std::string_view FINAL_COMMUNE_SEPARATOR = "<br><br>FINAL COMMUNE:<br>";

struct SignoffOutcome {
    bool signed_off = true;
    bool has_psyche = false;
    // Why the process in the agent's record was left alone, when it was
    // there but not the one the record describes: its pid reused, another
    // user's, or no agent's process (a shell, say).
    std::optional<std::string> spared;
    // "<final commune|init-signoff envelope> for <id> not delivered: <why>",
    // when a final message was given but not handed over, or the envelope
    // reached neither the Psyche nor its spool (the cursor then stays).
    std::optional<std::string> undelivered;
    // "<id> not stopped: <why>", when the perch's lock was not had: its
    // process was not ended and its perch not soft-stopped.
    std::optional<std::string> unstopped;
};

// `<EVENT type="init_signoff" timestamp="<ts>"<stamp attrs>>body</EVENT>`; the
// message goes in verbatim (the Psyche side reads it as the final commune).
std::string compose_init_signoff_payload(std::string_view timestamp, const common::tracked::stamp::Stamp& stamp,
                                         const std::optional<std::string>& message);

// The final commune of an init-signoff envelope whose final run never ended
// (a stop cut it short, or its wrapper died), as a commune envelope: the same
// attributes and text under the type "commune", which the next wrapper runs
// like any commune instead of ending on it. Nothing for an envelope without a
// final commune, or that is no init-signoff envelope.
std::optional<std::string> final_commune_as_commune(std::string_view envelope);

// Order: envelope, cursor, session row (only when the Psyche's ready marker
// exists), then process termination and soft stop. The recorded process is
// ended only while it is still the one the record describes, and the
// coding-agent CLI or a poll or wrapper of zor. Errors only for an invalid
// identifier ("INVALID_ID:<id>"). A final message that could not be handed
// over, or an envelope that was lost, is reported in the outcome. The
// session row is keyed by what `session` reads once the envelope went.
std::expected<SignoffOutcome, std::string> signoff_result(std::string_view id, bool has_psyche,
                                                          const std::optional<std::string>& message,
                                                          const live::published_session::Reader& session);

// The "signoff" row keyed by the Psyche's published session and the tracked
// record bump; failures (no session among them) become warnings.
void emit_signoff_trigger(std::string_view self_id, const std::optional<std::string>& session_uuid);

}  // namespace live::signoff
