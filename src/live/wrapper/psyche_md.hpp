#pragma once
// The Psyche's instruction file, `psyche.md`, built into the executable so a
// single-file install carries it. Every fresh Psyche session reads it first.

#include <string>
#include <string_view>

namespace live::wrapper::psyche_md {

// The instructions for the Psyche of `self_id` (its own id is `psyche_id`).
std::string render(std::string_view self_id, std::string_view psyche_id);

}  // namespace live::wrapper::psyche_md
