#pragma once
// The markers in a Psyche's answer that the wrapper routes: a block
//   [REPLY]
//   text for the sender
//   [/REPLY]
// (or [NOTIFY] ... [/NOTIFY] for Self), each tag alone on its line. The
// instruction file teaches this form.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace live::wrapper::markers {

struct Marker {
    std::string type;     // the word in the opening tag, e.g. "REPLY"
    std::string content;  // between the tags, trimmed
    bool operator==(const Marker&) const = default;
};

// Every block from a line `[TYPE]` to a line `[/TYPE]` (TYPE being 1 to 32 of
// A-Z and '_', white space around a tag allowed), in the order they open. A
// tag anywhere else in a line is text. A block inside another is a block of
// its own and no part of the other's content; a block never closed, one left
// open inside another that closes, and one with nothing but white space
// inside are skipped.
std::vector<Marker> parse_markers(std::string_view response);

}  // namespace live::wrapper::markers
