#pragma once
// The version switch of a session start: the coding-agent CLI keeps installed
// versions of the plugin side by side as <root>/<X.Y.Z>/, each with the
// executable at its root. A session still running an older version is pointed
// at the newest one (environment file), and the newest executable and hook
// list are copied into the running version's directory, so a session that
// keeps loading that directory runs the newer build and its hooks.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/version.hpp"

namespace zor::hooks::version_trampoline {

using common::core::version::parse_version;
using common::core::version::Version;

// The newest version directory beside the running one: not set aside by the
// CLI (`.orphaned_at`), holding an executable of the running one's file name,
// and strictly newer (the first listed of equal versions wins). Nothing when
// the executable does not run from a version directory or none is newer.
struct Upgrade {
    std::filesystem::path root;
    std::string running;  // directory names
    std::string newest;
    std::filesystem::path exe_name;
};
std::optional<Upgrade> find_upgrade(const std::filesystem::path& exe);

// The newer version's executable, open for the check and the copy: a regular
// file, not empty and executable. The error names the file and what it lacks
// ("<path>: empty").
struct Source {
    Source(int fd, std::uint64_t size, unsigned mode) : fd(fd), size(size), mode(mode) {}
    Source(Source&& other) noexcept : fd(std::exchange(other.fd, -1)), size(other.size), mode(other.mode) {}
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    Source& operator=(Source&&) = delete;
    ~Source();

    int fd;
    std::uint64_t size;
    unsigned mode;  // its permission bits, less write access for others
};
std::expected<Source, std::string> open_source(const std::filesystem::path& exe);

// The whole switch for the running executable; diagnostics on standard error.
// A newer version whose executable open_source refuses, or which does not run
// and answer as zor of the version its directory names
// (common::core::newer_build), is skipped with the "backfill binary failed"
// line: the session stays where it is. Otherwise the environment file is
// pointed at it ("upgrading from ... to ..." once it is), and the running
// version's executable and then its hook list become the newer ones, both or
// neither: a newer hooks.json is taken only when it reads as the plugin's
// hook list and the newer build has every command it names; what is already
// in place is not copied again.
void version_trampoline();
// The same for a given executable path.
void version_trampoline_for(const std::filesystem::path& exe);

}  // namespace zor::hooks::version_trampoline
