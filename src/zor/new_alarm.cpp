/*
 * Stores a one-shot alarm for an agent. The id, the time spec and the message body are checked in
 * turn, and the first one that fails refuses with its reason before anything is written. Only then
 * is the entry added to the agent's alarm file under the pulse directory, and the due time is
 * printed in local RFC 3339.
 */
#include "zor/new_alarm.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/time.hpp"
#include "common/events/alarms.hpp"
#include "cli/refuse.hpp"

namespace zor::new_alarm {

using cli::refuse::refuse;

int run(const cli::commands::Commands::NewAlarm& args) {
    using namespace common::events::alarms;
    if (!common::core::id_validate::validate_id(args.self_id))
        return refuse(fmt::format("NEW-ALARM-INVALID: invalid agent id '{}'", args.self_id));
    auto due = parse_time_spec(args.time_spec);
    if (!due)
        return refuse("NEW-ALARM-INVALID: " + due.error());
    auto body = resolve_body(args.message, args.message_file, std::cin);
    if (!body)
        return refuse(body.error());
    if (is_msys_mangled(*body))
        return refuse(fmt::format(
            "NEW-ALARM-INVALID: the message reads like a path the shell rewrote ('{}'); quote it or pass "
            "--message-file",
            *body));

    auto path = common::core::kivery::pulse_dir() / (args.self_id + ".json");
    // The new entry goes at the end of whatever entries update_alarm_file passes to the callback,
    // so alarms already stored are kept.
    auto stored = update_alarm_file(path, [&](std::vector<PulseEntry>& entries) { entries.push_back({*due, *body}); });
    if (!stored)
        return refuse(fmt::format("NEW-ALARM-FAILED: alarm for {} not stored: {}", args.self_id, stored.error()));
    // A set_aside result only prints a warning on standard error: the alarm still counts as set
    // and the exit status stays 0.
    if (stored->set_aside)
        std::cerr << set_aside_warning(path, *stored->set_aside) << std::endl;
    std::cout << fmt::format("NEW-ALARM-SET: {} at {}", args.self_id, common::core::time::local_rfc3339(*due)) << std::endl;
    return 0;
}

}  // namespace zor::new_alarm
