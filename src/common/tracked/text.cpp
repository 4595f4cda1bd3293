// Pure text rules of the tracked store's commit subjects.
#include "common/tracked/text.hpp"

#include <cstddef>

#include <utf8cpp/utf8.h>

#include "common/core/text.hpp"

namespace common::tracked::text {

namespace {

// Both caps count characters, not bytes, so a cut never splits one.
std::string cap_first_line(std::string_view text, std::size_t max_chars) {
    // Only the text before the first newline is kept, and invalid UTF-8 is replaced before
    // trimming, so the unchecked iterator below walks only valid sequences.
    std::string valid = common::core::text::lossy_utf8(text.substr(0, text.find('\n')));
    std::string_view line = common::core::text::trim_ws(valid);
    auto it = line.begin();
    std::size_t count = 0;
    // Counts one code point per step; with a cap of 72, an 80-character line stops with `it` at
    // the 73rd character.
    while (it != line.end() && count < max_chars) {
        utf8::unchecked::next(it);
        ++count;
    }
    // Reaching the end means the line fits within the cap, so no ellipsis is added.
    if (it == line.end())
        return std::string(line);
    return std::string(line.begin(), it) + "\u2026";
}

}  // namespace

std::string cap_subject_72(std::string_view subject) { return cap_first_line(subject, 72); }

std::string cap_short_50(std::string_view body) { return cap_first_line(body, 50); }

std::string compose_commit_subject(std::string_view kind, std::string_view agent, std::string_view sub,
                                   std::string_view body) {
    std::string s;
    s.append(kind).append(": ").append(agent).append(" ").append(sub);
    std::string capped = cap_short_50(body);
    // A body whose first line is empty or blank adds no separator.
    if (!capped.empty())
        s.append(" \u2014 ").append(capped);
    return s;
}

std::string first_and_last_line(std::string_view text) {
    std::string_view first, last;
    for (std::string_view raw : common::core::text::split_lines(text)) {
        std::string_view line = common::core::text::trim_ws(raw);
        // Blank lines are skipped, so they never become the first or the last line.
        if (line.empty())
            continue;
        if (first.empty())
            first = line;
        last = line;
    }
    std::string out(first);
    // Compares addresses, not text: a single non-blank line leaves `last` equal to `first`, but an
    // identical line elsewhere still counts as another and is appended.
    if (last.data() != first.data())
        out.append(" \u2026 ").append(last);
    return out;
}

}  // namespace common::tracked::text
