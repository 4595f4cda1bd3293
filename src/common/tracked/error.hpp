#pragma once
// The error of every tracked-store operation.

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/core/lock.hpp"

namespace common::tracked::error {

// RepairUnfinished: a repair of the worktree was left half done and could not
// be finished; its detail names where the folder's files are.
enum class TrackedErrorKind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger, RepairUnfinished };

struct TrackedError {
    TrackedErrorKind kind = TrackedErrorKind::Io;
    // Payload: git's message (GitFailed, WorktreeFailed), the refused text (InvalidId,
    // InvalidTrigger), the I/O error's own text (Io) or what stopped the repair
    // and where its files are (RepairUnfinished); empty for GitUnavailable.
    std::string detail;
    std::error_code code;  // set for Io when the error came from the system

    static TrackedError git_unavailable() { return {TrackedErrorKind::GitUnavailable, {}, {}}; }
    static TrackedError git_failed(std::string msg) { return {TrackedErrorKind::GitFailed, std::move(msg), {}}; }
    static TrackedError io(std::error_code ec) { return {TrackedErrorKind::Io, ec.message(), ec}; }
    static TrackedError io(std::string msg) { return {TrackedErrorKind::Io, std::move(msg), {}}; }
    static TrackedError invalid_id(std::string id) { return {TrackedErrorKind::InvalidId, std::move(id), {}}; }
    static TrackedError worktree_failed(std::string err) {
        return {TrackedErrorKind::WorktreeFailed, std::move(err), {}};
    }
    static TrackedError invalid_trigger(std::string t) {
        return {TrackedErrorKind::InvalidTrigger, std::move(t), {}};
    }
    static TrackedError repair_unfinished(std::string what) {
        return {TrackedErrorKind::RepairUnfinished, std::move(what), {}};
    }
    // Io: a link where the store keeps a folder of its own, which it never writes through.
    static TrackedError linked(const std::filesystem::path& link);
    // Io: something else where the store keeps a folder of its own.
    static TrackedError not_a_directory(const std::filesystem::path& path);
    // Io: "cannot lock <path>: " and `busy` when the wait ran out, else the system's words.
    static TrackedError lock_refused(const common::core::lock::Refusal& refusal, std::string_view busy);

    // The display text shown to users.
    std::string message() const;
    // message() on one line, for warnings and result lines: git's first and
    // last line of a message of several (text::first_and_last_line).
    std::string one_line() const;
    // Variant name with its payload, for logs and test failures.
    std::string debug() const;

    friend bool operator==(const TrackedError& a, const TrackedError& b) {
        return a.kind == b.kind && a.detail == b.detail;
    }
};

std::ostream& operator<<(std::ostream& os, const TrackedError& e);

template <class T>
using TrackedResult = std::expected<T, TrackedError>;

}  // namespace common::tracked::error
