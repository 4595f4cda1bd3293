#pragma once
// The markers in a Psyche's answer that the wrapper routes: a block
//   [REPLY]
//   text for the sender
//   [/REPLY]
// (or [NOTIFY] ... [/NOTIFY] for Self). The instruction file teaches tags on
// lines of their own; models also write a short block on one line,
// `[REPLY] pong [/REPLY]`, which is read the same.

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

// What the tags of an answer lost: a block never closed, one left open inside
// another that closed, or a closing tag of no open block.
struct Dropped {
    enum class Why { NeverClosed, LeftOpen, Stray };
    Why why = Why::NeverClosed;
    std::string type;
    std::string inside;   // LeftOpen: the type of the block that closed over it
    std::size_t chars = 0;  // of its text, in characters
    bool operator==(const Dropped&) const = default;
};

struct Parsed {
    std::vector<Marker> markers;
    std::vector<Dropped> dropped;
};

// Every block that opens with a tag `[TYPE]` at the start of a line and
// closes with `[/TYPE]` at the end of a line, the same one or a later one
// (TYPE being 1 to 32 of A-Z and '_', white space around tags allowed), in
// the order they open. A tag anywhere else in a line is text. A block inside
// another is a block of its own and no part of the other's content; a block
// never closed, one left open inside another that closes, and one with
// nothing but white space inside are skipped (the first two, and stray
// closing tags, are in `dropped`).
Parsed parse_answer(std::string_view response);
std::vector<Marker> parse_markers(std::string_view response);

// "REPLY never closed (12 chars), stray [/NOTIFY]": the drops, for one log line.
std::string describe(const std::vector<Dropped>& dropped);

}  // namespace live::wrapper::markers
