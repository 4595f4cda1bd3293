#include "common/tracked/error.hpp"

#include <fmt/format.h>

namespace common::tracked::error {

std::string TrackedError::message() const {
    switch (kind) {
    case TrackedErrorKind::GitUnavailable:
        return "git unavailable \u2014 tracked-dir not versioned";
    case TrackedErrorKind::GitFailed:
        return fmt::format("git failed: {}", detail);
    case TrackedErrorKind::Io:
        return fmt::format("io error: {}", detail);
    case TrackedErrorKind::InvalidId:
        return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", detail);
    case TrackedErrorKind::WorktreeFailed:
        return fmt::format("worktree add failed: {}", detail);
    case TrackedErrorKind::InvalidTrigger:
        return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", detail);
    }
    return fmt::format("io error: {}", detail);
}

std::string TrackedError::first_line() const {
    std::string text = message();
    if (auto cut = text.find_first_of("\r\n"); cut != std::string::npos)
        text.erase(cut);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string TrackedError::debug() const {
    switch (kind) {
    case TrackedErrorKind::GitUnavailable:
        return "GitUnavailable";
    case TrackedErrorKind::GitFailed:
        return fmt::format("GitFailed(\"{}\")", detail);
    case TrackedErrorKind::Io:
        return fmt::format("Io(\"{}\")", detail);
    case TrackedErrorKind::InvalidId:
        return fmt::format("InvalidId(\"{}\")", detail);
    case TrackedErrorKind::WorktreeFailed:
        return fmt::format("WorktreeFailed(\"{}\")", detail);
    case TrackedErrorKind::InvalidTrigger:
        return fmt::format("InvalidTrigger(\"{}\")", detail);
    }
    return "Io";
}

std::ostream& operator<<(std::ostream& os, const TrackedError& e) { return os << e.debug(); }

}  // namespace common::tracked::error
