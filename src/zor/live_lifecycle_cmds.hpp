#pragma once
// Handlers of `live signoff`, `live commune` and `live pick-spec`: thin
// wrappers that print the outcome of the library call and return an exit code.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zor::live_lifecycle {

// HAS_PSYCHE as yes/no: absent or empty means yes (the envelope still goes
// only to a Psyche whose ready marker exists); "1", "true", "yes", "y", "on"
// mean yes and "0", "false", "no", "n", "off" mean no, any letter case;
// anything else is refused.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text);

// Prints "SIGNED_OFF:<id> has_psyche=<true|false>"; an error token on stdout
// with exit 1; an unreadable HAS_PSYCHE exits 2.
int signoff_command(const std::string& id, const std::optional<std::string>& has_psyche,
                    const std::optional<std::string>& message, std::ostream& out, std::ostream& err);

// Reads the body from `in`; prints "COMMUNE_DELIVERED:<psyche>" or
// "COMMUNE_QUEUED:<psyche>", or the error token with exit 1.
int commune_command(const std::optional<std::string>& self_id, std::istream& in, std::ostream& out,
                    std::ostream& err);

// Prints the spec as one line of compact JSON.
int pick_spec_command(const std::optional<std::string>& resolve, std::ostream& out);

}  // namespace zor::live_lifecycle
