#pragma once
// After a clear or compact the coding-agent CLI starts a new session id. The
// SessionStart hook remembers which session ended (the id the perch record
// still holds) and asks the agent's Psyche for an echo commune of it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/msg/send.hpp"

namespace zor::prior_session {

// The hook must not hold the session's start: the live road gets the connect
// and the write with its ACK this long each (2 s in all), then the request
// waits in the Psyche's spool.
inline constexpr common::msg::send::Patience FIRE_REQUEST_PATIENCE{std::chrono::milliseconds(1000),
                                                                   std::chrono::milliseconds(1000)};

// The session id that the perch of this coding-agent process still records,
// when the hook input names a (new) session id. Uses only the parent-process
// lookup: the lookup by session id would overwrite the value being read.
std::optional<std::string> snapshot_prior_session_id(std::string_view input);

// The 8-4-4-4-12 hexadecimal layout of the CLI's session ids.
bool is_claude_uuid_shape(std::string_view text);

// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=true
// source=<source>"; nothing when the id lacks the UUID shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid, std::string_view source);

// Sends the request from Self to <self_id>-psyche, live or through its spool,
// within FIRE_REQUEST_PATIENCE; a malformed id prints one "[FIRE-EC] ..." line
// instead, and so does a request that was lost.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid, std::string_view source);

}  // namespace zor::prior_session
