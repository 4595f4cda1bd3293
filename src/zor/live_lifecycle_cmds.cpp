#include "zor/live_lifecycle_cmds.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>

#include "live/commune.hpp"
#include "live/pick_spec.hpp"
#include "live/signoff.hpp"

namespace zor::live_lifecycle {

std::optional<bool> parse_has_psyche(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return true;
    std::string v = *text;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* yes : {"1", "true", "yes", "y", "on"})
        if (v == yes)
            return true;
    for (const char* no : {"0", "false", "no", "n", "off"})
        if (v == no)
            return false;
    return std::nullopt;
}

int signoff_command(const std::string& id, const std::optional<std::string>& has_psyche,
                    const std::optional<std::string>& message, std::ostream& out, std::ostream& err) {
    auto flag = parse_has_psyche(has_psyche);
    if (!flag) {
        err << "error: HAS_PSYCHE must be yes or no (true/false, 1/0, y/n, on/off), got '" << *has_psyche << "'\n";
        return 2;
    }
    auto r = live::signoff::signoff_result(id, *flag, message);
    if (!r) {
        out << r.error() << '\n';
        return 1;
    }
    out << "SIGNED_OFF:" << id << " has_psyche=" << (r->has_psyche ? "true" : "false") << '\n';
    return 0;
}

int commune_command(const std::optional<std::string>& self_id, std::istream& in, std::ostream& out,
                    std::ostream& err) {
    if (!self_id || self_id->empty()) {
        err << "error: live commune needs SELF_ID (the agent whose Psyche gets the update)\n";
        return 2;
    }
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto r = live::commune::commune_result(*self_id, body);
    if (!r) {
        out << r.error() << '\n';
        return 1;
    }
    out << (r->delivered ? "COMMUNE_DELIVERED:" : "COMMUNE_QUEUED:") << r->psyche_id << '\n';
    return 0;
}

int pick_spec_command(const std::optional<std::string>& resolve, std::ostream& out) {
    out << live::pick_spec::build_spec(resolve).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << '\n';
    return 0;
}

}  // namespace zor::live_lifecycle
