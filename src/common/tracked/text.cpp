// Pure text rules of the tracked store's commit subjects.
#include "common/tracked/text.hpp"

#include <utf8cpp/utf8.h>

#include "common/core/text.hpp"

namespace common::tracked::text {

std::string cap_first_line(std::string_view text, std::size_t max_chars) {
    std::string valid = common::core::text::lossy_utf8(text.substr(0, text.find('\n')));
    std::string_view line = common::core::text::trim_ws(valid);
    auto it = line.begin();
    std::size_t count = 0;
    while (it != line.end() && count < max_chars) {
        utf8::unchecked::next(it);
        ++count;
    }
    if (it == line.end())
        return std::string(line);
    return std::string(line.begin(), it) + "\u2026";
}

std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body) {
    std::string s;
    s.append(kind).append(": ").append(agent).append(" ").append(sub);
    std::string capped = cap_first_line(body, SUBJECT_BODY_CHARS);
    if (!capped.empty())
        s.append(" \u2014 ").append(capped);
    return s;
}

}  // namespace common::tracked::text
