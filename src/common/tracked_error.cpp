/*
 * Turns a tracked-store error into text in two forms: a message for people, and a debug form
 * naming the kind and quoting the detail, which the stream operator prints. It also checks the
 * characters of an identifier.
 */
#include "common/tracked_error.hpp"

namespace common::tracked {

// Each kind gets its own prefix before the detail, except GitUnavailable, which ignores the
// detail. The InvalidId and InvalidTrigger messages also name the forms that are accepted.
std::string TrackedError::message() const {
    switch (kind) {
    case TrackedErrorKind::GitUnavailable:
        return "git unavailable \u2014 tracked-dir not versioned";
    case TrackedErrorKind::GitFailed:
        return "git failed: " + detail;
    case TrackedErrorKind::Io:
        return "io error: " + detail;
    case TrackedErrorKind::InvalidId:
        return "invalid id: " + detail + " (must match [A-Za-z0-9_-]+)";
    case TrackedErrorKind::WorktreeFailed:
        return "worktree add failed: " + detail;
    case TrackedErrorKind::InvalidTrigger:
        return "invalid trigger: " + detail + " (must be one of boot|pulse|commune|signoff)";
    }
    // A kind value that no case matches reads as an io error.
    return "io error: " + detail;
}

std::string TrackedError::debug() const {
    switch (kind) {
    case TrackedErrorKind::GitUnavailable:
        return "GitUnavailable";
    case TrackedErrorKind::GitFailed:
        return "GitFailed(\"" + detail + "\")";
    case TrackedErrorKind::Io:
        return "Io(\"" + detail + "\")";
    case TrackedErrorKind::InvalidId:
        return "InvalidId(\"" + detail + "\")";
    case TrackedErrorKind::WorktreeFailed:
        return "WorktreeFailed(\"" + detail + "\")";
    case TrackedErrorKind::InvalidTrigger:
        return "InvalidTrigger(\"" + detail + "\")";
    }
    // A kind no case matches shows as a bare Io, without its detail.
    return "Io";
}

std::ostream& operator<<(std::ostream& os, const TrackedError& e) { return os << e.debug(); }

// An empty id fails. Each byte must be an ASCII letter, digit, underscore or hyphen, so "ab-1"
// passes while "a.b" or any non-ASCII byte fails: the set message() names for InvalidId.
bool validate_id_chars(std::string_view id) {
    if (id.empty())
        return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace common::tracked
