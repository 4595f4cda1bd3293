#include "common/core/newer_build.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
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

// Each entry of an accounts file (/etc/passwd, /etc/group), read by `next`
// (fgetpwent_r, fgetgrent_r) into a buffer grown while an entry needs more,
// to a bound: an entry that claims more is not believed. True once the file
// was read to its end.
template <class Entry, class Next, class Visit>
bool each_entry(const char* file, Next next, Visit visit) {
    std::FILE* in = std::fopen(file, "re");
    if (!in)
        return false;
    constexpr std::size_t most = std::size_t{1} << 20;
    std::vector<char> buffer(1024);
    int err = 0;
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        // On ERANGE the file stays at the entry, which is read again.
        err = next(in, &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < most) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !found)
            break;
        visit(entry);
    }
    std::fclose(in);
    return err == ENOENT;
}

// Whether `gid` is the own group of the user `uid`, by the rule Debian's
// OpenSSH has for a user's group-writable files (user-private groups, where
// many set umask 002): the user's primary group, whose members, listed or by
// their primary group, are the user alone (Debian gives `nogroup` to
// `nobody`, `sync` and `_apt` alike). The accounts are read from their files
// themselves: zor is a static executable, and the system's name-service
// modules it would load are built for the shared C library (libnss_systemd
// crashes it on a walk). So an account only a directory service knows is no
// one's own, and its group-writable file is refused.
bool own_group(uid_t uid, gid_t gid) {
    std::optional<std::string> owner;
    bool primary = false, shared = false;
    const auto user = [&](const passwd& pw) {
        if (pw.pw_uid != uid)
            shared = shared || pw.pw_gid == gid;
        else if (!owner) {
            owner = pw.pw_name;
            primary = pw.pw_gid == gid;
        }
    };
    if (!each_entry<passwd>("/etc/passwd", ::fgetpwent_r, user) || !owner || !primary || shared)
        return false;
    // Every line of the gid counts: a second name for it (groupadd -o) gives
    // its members the same access.
    bool listed = false;
    const auto members = [&](const group& gr) {
        if (gr.gr_gid != gid)
            return;
        listed = true;
        for (char** member = gr.gr_mem; member && *member; ++member)
            shared = shared || *owner != *member;
    };
    return each_entry<group>("/etc/group", ::fgetgrent_r, members) && listed && !shared;
}

// Whether anyone but its owner may write it: anyone may, or its group, when
// that is not its owner's own. A sticky folder (the kind of /tmp) lets no
// one else remove or rename an entry that is not theirs, which is all a
// folder's write grants against a file in it.
bool writable_by_others(const struct stat& st) {
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)
        return false;
    if ((st.st_mode & S_IWOTH) != 0)
        return true;
    return (st.st_mode & S_IWGRP) != 0 && !own_group(st.st_uid, st.st_gid);
}

// Only a file no one else could have put there or changed is run: ours or
// root's, and writable by no one but its owner.
std::expected<void, std::string> owned(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::unexpected(fmt::format("owned by another user (uid {})", st.st_uid));
    return {};
}

std::expected<void, std::string> trusted(const struct stat& st) {
    if (auto ok = owned(st); !ok)
        return ok;
    if (writable_by_others(st))
        return std::unexpected(fmt::format("writable by others than its owner (mode {:04o})", st.st_mode & 07777));
    return {};
}

// Nor one in a folder the same rule does not trust: whoever may write the
// folder may swap the file between the check and the run. A link is swapped
// by its owner and in its folder, the file it leads to in that file's.
std::expected<void, std::string> trusted_folders(const fs::path& exe) {
    std::vector<fs::path> folders{exe.has_parent_path() ? exe.parent_path() : fs::path(".")};
    struct stat named{};
    if (::lstat(exe.c_str(), &named) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    if (S_ISLNK(named.st_mode)) {
        if (auto ok = owned(named); !ok)
            return ok;
        std::error_code ec;
        auto target = fs::canonical(exe, ec);
        if (ec)
            return std::unexpected(ec.message());
        folders.push_back(target.parent_path());
    }
    for (const auto& folder : folders) {
        struct stat st{};
        auto ok = ::stat(folder.c_str(), &st) == 0 ? trusted(st)
                                                   : std::unexpected(std::string(std::strerror(errno)));
        if (!ok)
            return std::unexpected(fmt::format("folder {}: {}", escape::control_escape(folder.string()), ok.error()));
    }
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
    if (auto ok = trusted_folders(exe); !ok)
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
