#include "common/core/newer_build.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/escape.hpp"
#include "common/core/executable_image.hpp"
#include "common/core/spawn.hpp"

namespace common::core::newer_build {

namespace fs = std::filesystem;

namespace {

// One bounded run of `exe` with our environment and no input.
std::expected<spawn::CapturedOutput, std::string> run(const fs::path& exe, std::vector<std::string> args) {
    spawn::ChildSpec spec;
    spec.program = exe.string();
    spec.args = std::move(args);
    spec.time_limit = ANSWER_LIMIT;
    spec.output_cap = ANSWER_CAP;
    // Nothing it starts outlives the answer.
    spec.die_with_parent = true;
    auto out = spawn::spawn_capture_no_inherit(spec);
    if (!out)
        return std::unexpected(fmt::format("could not be run: {}: {}", spawn::describe(out.error()),
                                           std::strerror(out.error().err)));
    if (out->timed_out)
        return std::unexpected(fmt::format("did not answer within {} ms", ANSWER_LIMIT.count()));
    return std::move(*out);
}

// What it printed, on one line and nothing a terminal would act on.
std::string shown(std::string_view printed) { return escape::control_escape(printed.substr(0, 200)); }

// Only a file no one else could have put there or changed is run: ours or
// root's, and writable by no one but its owner.
std::expected<void, std::string> trusted(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::unexpected(fmt::format("owned by another user (uid {})", st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(fmt::format("writable by others than its owner (mode {:04o})", st.st_mode & 07777));
    return {};
}

std::string how_it_ended(const spawn::CapturedOutput& out) {
    return out.exit_code < 0 ? std::string("was ended by a signal") : fmt::format("exited {}", out.exit_code);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string version_line(const version::Version& v) {
    return fmt::format("zor {}.{}.{}\n", v.major, v.minor, v.patch);
}

std::expected<void, std::string> answers_as(const fs::path& exe, int fd, const version::Version& v) {
    struct stat before{};
    if (::fstat(fd, &before) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(before.st_mode))
        return std::unexpected(std::string("not a regular file"));
    if (auto ok = trusted(before); !ok)
        return ok;
    if (executable_image::check_complete(fd, static_cast<std::uint64_t>(before.st_size)))
        return std::unexpected(std::string("not a complete executable"));
    auto out = run(exe, {"--version"});
    if (!out)
        return std::unexpected(out.error());
    const std::string want = version_line(v);
    if (out->exit_code != 0 || out->stdout != want)
        return std::unexpected(fmt::format("did not answer as {}: it printed \"{}\" and {}",
                                           want.substr(0, want.size() - 1),
                                           shown(out->stdout), how_it_ended(*out)));
    // What answered is what is judged: the file was not replaced or written
    // while it ran (the CLI may still be installing it).
    struct stat after{}, named{};
    if (::fstat(fd, &after) != 0 || ::stat(exe.c_str(), &named) != 0 || !same_file(before, after) ||
        !same_file(before, named))
        return std::unexpected(std::string("changed while it was asked"));
    return {};
}

std::expected<void, std::string> has_command(const fs::path& exe, const std::vector<std::string>& words) {
    std::vector<std::string> args = words;
    args.emplace_back("--help");
    auto out = run(exe, args);
    if (!out)
        return std::unexpected(out.error());
    if (out->exit_code != 0)
        return std::unexpected(fmt::format("has no command \"{}\": `--help` {}",
                                           escape::control_escape(fmt::format("{}", fmt::join(words, " "))),
                                           how_it_ended(*out)));
    return {};
}

}  // namespace common::core::newer_build
