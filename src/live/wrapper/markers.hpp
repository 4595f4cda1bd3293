#pragma once
// The markers in a Psyche's answer that the wrapper routes: a block
//   [REPLY]
//   text for the sender
//   [/REPLY]
// (or [NOTIFY] ... [/NOTIFY] for Self). The instruction file teaches tags on
// lines of their own; models also write a short block on one line,
// `[REPLY] pong [/REPLY]`, which is read the same. Models write bracket words
// of their own too (`[OK] build passed`, `[TODO]`): those never cut a block.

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

// What the tags of an answer lost: a REPLY or NOTIFY whose own closing tag
// never came (its text went nowhere), or a closing tag of one that no block
// opened.
struct Dropped {
    enum class Why { NeverClosed, Stray };
    Why why = Why::NeverClosed;
    std::string type;
    std::size_t chars = 0;  // of its text, in characters
    bool operator==(const Dropped&) const = default;
};

struct Parsed {
    std::vector<Marker> markers;
    std::vector<Dropped> dropped;
};

// The blocks of an answer, in the order they open. A line whose text begins
// with an opening tag `[TYPE]` (TYPE being 1 to 32 of A-Z and '_', white
// space around the line allowed) opens a block only when the tag's own
// closing tag `[/TYPE]` ends that line or a later one; a tag anywhere else in
// a line is text. Inside an open block only its own closing tag ends it, and
// only a REPLY or NOTIFY block opens within it (a block of its own, no part
// of the other's text); every other line, bracket words included, is its text
// as written. A block with nothing but white space inside is skipped; what
// the tags lost is in `dropped`.
Parsed parse_answer(std::string_view response);
std::vector<Marker> parse_markers(std::string_view response);

// "REPLY never closed (12 chars), stray [/NOTIFY]": the drops, for one log line.
std::string describe(const std::vector<Dropped>& dropped);

}  // namespace live::wrapper::markers
