/*
 * Takes control messages out of the wrapper's stream. Each arm checks whether a message is its
 * kind, logs its decision through the dispatcher, and either hands the parsed fields to the
 * dispatcher or returns a miss so the caller passes the message on as ordinary text. The fire arm
 * clears three gates in this order: the prefix, the own-origin envelope, then the parse. Only when
 * all three pass does it dispatch. The file-drop arm returns the dispatcher's own outcome.
 */
#include "live/wrapper/arms.hpp"

#include <fmt/format.h>

#include "common/events/event_line.hpp"
#include "live/commune.hpp"
#include "live/wrapper/classify.hpp"

namespace live::wrapper::arms {

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message) {
    // The whole prefix, so prose that only names the token is no request.
    if (classify::ascii_lower(message).find(classify::ascii_lower(classify::FIRE_ECHO_COMMUNE_NOW_PREFIX)) ==
        std::string::npos)
        return false;
    // Only zor acts: the same words from an agent are a message for the Psyche.
    if (!classify::is_own_fire_echo_commune(message)) {
        dispatcher.log_line(fmt::format(
            "[FIRE-EC] FIRE_ECHO_COMMUNE_NOW not sent by zor (body_len={}); falling through to MSG dispatch",
            message.size()));
        // Returning false here lets the message reach the Psyche unchanged, as for any other text.
        return false;
    }
    dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    auto parsed = classify::parse_fire_echo_commune_now(message);
    if (!parsed) {
        // The length only: the message goes on to the Psyche, its text is not logged here.
        dispatcher.log_line(fmt::format(
            "[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch", message.size()));
        return false;
    }
    dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                    parsed->prior_session, parsed->forward_to_self, parsed->source));
    // This call happens only after all three fields parsed, so the dispatcher never sees a partial
    // request.
    dispatcher.dispatch_force(parsed->prior_session, parsed->forward_to_self, parsed->source);
    return true;
}

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message) {
    // A message that is not a drop envelope misses without writing anything to the log.
    if (!common::events::event_line::is_file_drop_envelope(message))
        return FileDropOutcome::Miss;
    dispatcher.log_line("[FILE-DROP] received file_drop control message");
    auto parsed = classify::parse_file_drop_event(message);
    if (!parsed) {
        dispatcher.log_line(fmt::format(
            "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch", message.size()));
        return FileDropOutcome::Miss;
    }
    dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", parsed->kind, parsed->path));
    // The dispatcher's answer is returned as it is, so Continue or BreakLoop from it decides the
    // loop's next step.
    return dispatcher.dispatch_drop(parsed->kind, parsed->path);
}

std::string compose_commune_payload(std::string_view timestamp, const common::tracked::stamp::Stamp& stamp,
                                    std::string_view body) {
    return live::commune::commune_envelope(timestamp, stamp, body);
}

}  // namespace live::wrapper::arms
