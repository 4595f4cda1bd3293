#pragma once
// A build of zor other than the running one (a newer installed version the
// session switches to, the build a poll or a Psyche wrapper hands off to) is
// trusted only once it has run and answered as zor, never by its shape: a
// copy of another program, an image for another machine, a library or a file
// still being written is no zor. It is run under the one watched spawner, with
// a short time limit and its output bounded.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/core/version.hpp"

namespace common::core::newer_build {

// How long one answer may take, and how much of it is kept.
inline constexpr std::chrono::milliseconds ANSWER_LIMIT{3000};
inline constexpr std::size_t ANSWER_CAP = 4096;

// "zor X.Y.Z" and a line feed: what `zor --version` prints for that version.
std::string version_line(const version::Version& v);

/// No error when the file open at `fd`, which `exe` names, is ours or root's
/// and writable by no one but its owner, and so is its folder (or sticky);
/// what anyone else could change or swap is never run. A group counts as no
/// one else when it is the owner's own: the owner's primary group, with no
/// other member. Then it is a whole image (executable_image), `<exe> --version`
/// printed version_line(v) on standard output and exited 0 within
/// ANSWER_LIMIT, and `exe` is still the same unchanged file. Otherwise why
/// not, as one line of text with what the file printed escaped
/// (escape::control_escape): "did not answer as zor 1.2.3: it printed
/// \"...\" and exited 1", "folder <dir>: writable by others than its owner
/// (mode 0777)". The one rule by which a newer build is trusted, by
/// the version switch and the hand-off alike.
std::expected<void, std::string> answers_as(const std::filesystem::path& exe, int fd, const version::Version& v);

/// No error when `<exe> <words...> --help` exited 0 within ANSWER_LIMIT: the
/// build has that command. Otherwise why not, as text.
std::expected<void, std::string> has_command(const std::filesystem::path& exe, const std::vector<std::string>& words);

}  // namespace common::core::newer_build
