/*
 * Turns a TrackedError into text: a table indexed by kind holds each kind's variant name and
 * display template, message() fills the template with the detail, one_line() shortens that, and
 * debug() pairs the name with the detail. The builders for links, non-directories and refused
 * locks all produce Io errors. A kind past the table falls back to the Io entry.
 */
#include "common/tracked/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/tracked/text.hpp"

namespace common::tracked::error {

namespace {

struct KindText {
    std::string_view name;     // the variant name of the debug text
    std::string_view display;  // the user's text; "{}" is the detail
};

// In the order of TrackedErrorKind.
constexpr std::array<KindText, 7> KIND_TEXTS{{
    {"GitUnavailable", "git unavailable \u2014 tracked-dir not versioned"},
    {"GitFailed", "git failed: {}"},
    {"Io", "io error: {}"},
    {"InvalidId", "invalid id: {} (must match [A-Za-z0-9_-]+)"},
    {"WorktreeFailed", "worktree add failed: {}"},
    {"InvalidTrigger", "invalid trigger: {} (must be one of boot|pulse|commune|signoff)"},
    {"RepairUnfinished", "repair unfinished: {}"},
}};

// The table's order must match the enumeration, since the kind's value is its index; any value of
// 7 or more is unknown.
bool known(TrackedErrorKind kind) { return static_cast<std::size_t>(kind) < KIND_TEXTS.size(); }

// A kind outside the enumeration reads as an I/O error.
const KindText& text_of(TrackedErrorKind kind) {
    return KIND_TEXTS[static_cast<std::size_t>(known(kind) ? kind : TrackedErrorKind::Io)];
}

}  // namespace

TrackedError TrackedError::linked(const std::filesystem::path& link) {
    return io(fmt::format("{} is a symbolic link: the tracked store is not written through it", link.string()));
}

TrackedError TrackedError::not_a_directory(const std::filesystem::path& path) {
    return io(fmt::format("{} is not a directory", path.string()));
}

// A wait that ran out gives the caller's `busy` text; any other refusal gives the system's words
// for its error number.
TrackedError TrackedError::lock_refused(const common::core::lock::Refusal& refusal, std::string_view busy) {
    return io(fmt::format("cannot lock {}: {}", refusal.path.string(),
                          refusal.timed_out() ? busy : std::string_view(std::strerror(refusal.error))));
}

// The template is picked at run time, hence fmt::runtime; InvalidId with detail "a b" gives
// "invalid id: a b (must match [A-Za-z0-9_-]+)".
std::string TrackedError::message() const { return fmt::format(fmt::runtime(text_of(kind).display), detail); }

std::string TrackedError::one_line() const { return common::tracked::text::first_and_last_line(message()); }

std::string TrackedError::debug() const {
    const KindText& t = text_of(kind);
    // GitUnavailable has no payload, and an unknown kind prints the bare name "Io" without its
    // detail.
    if (kind == TrackedErrorKind::GitUnavailable || !known(kind))
        return std::string(t.name);
    return fmt::format("{}(\"{}\")", t.name, detail);
}

std::ostream& operator<<(std::ostream& os, const TrackedError& e) { return os << e.debug(); }

}  // namespace common::tracked::error
