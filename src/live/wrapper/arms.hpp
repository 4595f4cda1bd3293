#pragma once
// The two arms of the wrapper loop that take control messages out of the
// stream before the coding-agent CLI sees them: the fire-echo-commune request
// and the file-drop announcement. Each is a free function over a small
// dispatcher, which the wrapper implements.

#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace live::wrapper::arms {

enum class FileDropOutcome {
    Miss,       // not a drop (or unparsable): the message goes on to the resume run
    Continue,   // a drop was handled: next pass
    BreakLoop,  // a signoff drop made the final run: the loop ends
};

class FireDispatcher {
public:
    virtual ~FireDispatcher() = default;
    virtual void dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) = 0;
    virtual void log_line(std::string_view message) = 0;
};

class FileDropDispatcher {
public:
    virtual ~FileDropDispatcher() = default;
    virtual FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) = 0;
    virtual void log_line(std::string_view message) = 0;
};

// True when the message was a fire-echo-commune request of zor's own (its
// envelope, see classify::is_own_fire_echo_commune) and was dispatched.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view message);

// What the arm returns for a file-drop announcement: the dispatcher's answer,
// or Miss when the message is no drop or does not parse.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message);

// `<EVENT type="commune" timestamp="<ts>"<stamp attrs>>escaped body</EVENT>`,
// the envelope `live commune` sends, for a dropped commune file.
std::string compose_commune_payload(std::string_view timestamp, const common::tracked::stamp::Stamp& stamp,
                                    std::string_view body);

}  // namespace live::wrapper::arms
