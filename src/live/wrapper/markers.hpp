#pragma once
// The markers in a Psyche's answer that the wrapper routes: a block
//   [REPLY]
//   text for the sender
//   [/REPLY]
// (or [NOTIFY] ... [/NOTIFY] for Self). The instruction file teaches this form.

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

// Every `[TYPE]...[/TYPE]` block, TYPE being 1 to 32 of A-Z and '_', in the
// order they open; an opening tag without its closing tag, and a block with
// nothing but white space inside, are skipped. Blocks do not nest.
std::vector<Marker> parse_markers(std::string_view response);

}  // namespace live::wrapper::markers
