#include "live/fork.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/time.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/info.hpp"
#include "common/tracked/repo.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/text.hpp"
#include "live/context.hpp"

namespace live::fork {

namespace fs = std::filesystem;

namespace {

using common::tracked::store::TrailerScope;

// What a fork that went through writes into its claim.
constexpr std::string_view FORKED = "forked ";
// What a fork writes into its claim before it makes the new id's worktree:
// whoever gives the claim up removes that worktree again while it is fresh.
constexpr std::string_view MADE_WORKTREE = "made worktree\n";
constexpr std::string_view CONTEXT_FILE = "live_context.md";

std::error_code sys_error(int err) { return {err, std::generic_category()}; }

// What the entry at `path` is itself: a link there is not followed.
fs::file_status entry(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec);
}

// <perch of new_id>/.fork-claim: the fork that holds its lock owns the new id.
fs::path claim_file(const std::string& new_id) { return common::core::kivery::perch_dir(new_id) / ".fork-claim"; }

// The claim file's text, read through the lock's descriptor.
std::string claim_text(int fd) {
    std::string text(256, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// Only the mark says a fork went through: an unmarked claim beside a copied
// context is a fork killed before its end, whose next fork finishes it.
bool went_through(int fd) { return claim_text(fd).starts_with(FORKED); }
bool made_worktree(int fd) { return claim_text(fd).find(MADE_WORKTREE) != std::string::npos; }

enum class ClaimState { None, Held, Done, Stale };

// The new id's claim as it is now, looked at without making anything.
ClaimState look(const std::string& new_id) {
    if (common::core::kivery::refuse_link(common::core::kivery::perch_dir(new_id)) ||
        !fs::is_regular_file(entry(claim_file(new_id))))
        return ClaimState::None;
    // Taken only to look: its lock is let go at once, its file stays.
    auto lock = common::core::lock::FileLock::existing_file(claim_file(new_id), std::chrono::milliseconds(0));
    if (!lock)
        return lock.error().timed_out() ? ClaimState::Held : ClaimState::None;
    return went_through(lock->fd()) ? ClaimState::Done : ClaimState::Stale;
}

struct Claim {
    std::string new_id;
    fs::path file;
    common::core::lock::FileLock lock;  // held for the fork's life: the kernel drops it with us
    bool made_perch = false;            // the perch folder was made for the claim
};

// Claims the new id in one step: the lock on its claim file is taken without
// waiting, so of forks onto one id at once only one goes on (the others see
// EEXIST), and a fork that is killed lets go of it. A claim whose fork went
// through stays, marked, until the new agent's perch follows it.
std::expected<Claim, std::error_code> claim_id(const std::string& new_id) {
    const fs::path perch = common::core::kivery::perch_dir(new_id);
    if (auto ec = common::core::kivery::refuse_link(perch))
        return std::unexpected(ec);
    const bool made_perch = !fs::exists(entry(perch));
    if (auto ec = common::core::kivery::make_private_dirs(perch))
        return std::unexpected(ec);
    const fs::path file = claim_file(new_id);
    // A perch folder the claim made goes with the claim, unless it holds more by then.
    auto fail = [&](std::error_code ec) {
        if (made_perch)
            (void)::rmdir(perch.c_str());
        return std::unexpected(ec);
    };
    // Made here, it is no earlier fork's; found, it is judged by its mark.
    const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0 && errno != EEXIST)
        return fail(sys_error(errno));
    if (made >= 0)
        ::close(made);
    auto lock = common::core::lock::FileLock::file(file, std::chrono::milliseconds(0));
    if (!lock)
        return fail(sys_error(lock.error().timed_out() ? EEXIST : lock.error().error));
    if (made < 0 && went_through(lock->fd()))
        return fail(sys_error(EEXIST));
    return Claim{new_id, file, std::move(*lock), made_perch};
}

// Gives a claim up, with what its fork made: the new id's worktree while it
// is fresh (a fork refused or killed before its copy), the claim, then the
// perch folder the claim made when nothing else is in it. A kill in between
// leaves the claim, which the next fork takes over or doctor --fix gives up.
std::error_code give_up(Claim& claim, bool made) {
    if (made)
        if (auto undone = common::tracked::store::remove_fresh_worktree(TrailerScope::Agent, claim.new_id); !undone)
            std::cerr << "[fork] could not remove the worktree made for " << claim.new_id << ": "
                      << undone.error().one_line() << "\n";
    if (auto ec = common::core::no_follow::remove_entry(claim.file))
        return ec;
    claim.lock.release();
    if (claim.made_perch)
        (void)::rmdir(common::core::kivery::perch_dir(claim.new_id).c_str());
    return {};
}

// Writes `text` over the claim: the new text first, then the old one's tail
// cut, so a kill in between leaves a text that starts as the new one.
bool write_claim(const Claim& claim, std::string_view text) {
    const int fd = claim.lock.fd();
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// Whether the source has a context: in its folder, or on its branch for a
// folder that is gone (the fork's ensure checks it out again).
bool source_has_context(const std::string& src) {
    return fs::exists(entry(common::core::kivery::agent_worktree_path(src) / CONTEXT_FILE)) ||
           common::tracked::store::branch_holds(TrailerScope::Agent, src, CONTEXT_FILE);
}

// Whether the new agent's worktree already holds the files as the fork's
// commit would: a fork that takes over one killed after its commit has
// nothing left to commit.
bool head_holds(const fs::path& dir, const std::vector<std::string>& files) {
    std::vector<std::string> status{"status", "--porcelain", "--"};
    status.insert(status.end(), files.begin(), files.end());
    auto st = common::tracked::git::git_in_dir(dir, status);
    return st && st->empty();
}

}  // namespace

std::expected<void, std::string> fork_files_only(std::string_view src_view, std::string_view new_view) {
    const std::string src(src_view);
    const std::string new_id(new_view);
    if (auto v = common::core::id_validate::validate_id(src); !v)
        return std::unexpected(fmt::format("INVALID_SRC:{} ({})", src, v.error()));
    if (auto v = common::core::id_validate::validate_id(new_id); !v)
        return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, v.error()));
    if (src == new_id)
        return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
    const std::string collision = fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id);
    std::error_code ec;
    if (fs::exists(common::core::kivery::info_file(new_id), ec))
        return std::unexpected(collision);
    if (auto state = look(new_id); state == ClaimState::Held || state == ClaimState::Done)
        return std::unexpected(collision);

    // Every refusal that can be told from what is there comes before anything
    // is made: a refused fork leaves the home tree and the store as they were.
    const fs::path src_dir = common::core::kivery::agent_worktree_path(src);
    const fs::path dst_dir = common::core::kivery::agent_worktree_path(new_id);
    const fs::path src_ctx = src_dir / CONTEXT_FILE;
    const fs::path dst_ctx = dst_dir / CONTEXT_FILE;
    for (const auto& [id, dir] : {std::pair{src, src_dir}, std::pair{new_id, dst_dir}})
        if (common::core::kivery::refuse_linked_in_tree(dir))
            return std::unexpected(live::context::linked_worktree_refusal(id));
    const std::string no_context =
        fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md \u2014 nothing to fork)", src, src);
    if (!source_has_context(src))
        return std::unexpected(no_context);
    auto copy_failed = [&](const std::error_code& why) {
        return fmt::format("COPY_FAILED:{} -> {} ({})", src_ctx.string(), dst_ctx.string(), why.message());
    };
    // Nothing is renamed over a directory.
    if (fs::is_directory(entry(dst_ctx)))
        return std::unexpected(copy_failed(sys_error(EISDIR)));

    auto claim = claim_id(new_id);
    if (!claim && claim.error() == std::errc::file_exists)
        return std::unexpected(collision);
    if (!claim && claim.error() == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(fmt::format("LINKED_PERCH:{} (the perch directory is a symbolic link)", new_id));
    auto claim_failed = [&](const std::string& why) {
        return fmt::format("CLAIM_FAILED:{} the new id could not be claimed ({})", new_id, why);
    };
    if (!claim)
        return std::unexpected(claim_failed(claim.error().message()));
    // A fork killed after it made the worktree left that in its claim.
    bool made = made_worktree(claim->lock.fd());
    auto refuse = [&](std::string why) {
        (void)give_up(*claim, made);
        return std::unexpected(std::move(why));
    };

    (void)common::tracked::store::ensure_agent_worktree(src);
    if (!fs::exists(entry(src_ctx)))
        return refuse(no_context);
    if (!made && !fs::exists(entry(dst_dir))) {
        // Said before it is done: a kill inside the worktree's creation
        // leaves a claim whose giving up removes what was made.
        if (!write_claim(*claim, MADE_WORKTREE))
            return refuse(claim_failed(std::strerror(errno)));
        made = true;
    }
    (void)common::tracked::store::ensure_agent_worktree(new_id);

    (void)common::core::kivery::make_private_dirs(dst_dir);
    if (auto copied = common::core::kivery::atomic_copy_file(src_ctx, dst_ctx); !copied)
        return refuse(copy_failed(copied.error()));

    bool memformat = false;
    const fs::path src_mem = src_dir / "memformat.xml";
    if (fs::exists(src_mem, ec)) {
        if (auto copied = common::core::kivery::atomic_copy_file(src_mem, dst_dir / "memformat.xml"))
            memformat = true;
        else
            std::cerr << "[fork] memformat copy failed (non-fatal): " << copied.error().message() << "\n";
    }

    fs::path cwd = fs::current_path(ec);
    std::string branch = common::tracked::git::head_branch_or_empty(ec ? fs::path() : cwd);
    bool record_changed = common::tracked::info::bump_tracked_agent_info(
        new_id, "commune", common::tracked::repo::derive_current_repo_names(), branch);

    std::vector<std::string> files{std::string(CONTEXT_FILE)};
    if (memformat)
        files.emplace_back("memformat.xml");
    if (record_changed)
        files.emplace_back("info.json");
    auto subject = common::tracked::text::compose_commit_subject("context-save", new_id,
                                                                 memformat ? "memformat" : "live_context", "fork");
    if (auto r = common::tracked::commit::commit_agent_payload(new_id, files, subject); !r && !head_holds(dst_dir, files))
        std::cerr << "[fork] tracked commit failed for " << new_id
                  << " (payload still on disk): " << r.error().one_line() << "\n";
    // Last: only a fork whose every step is done reads as one that went through.
    if (!write_claim(*claim, fmt::format("{}{} {}\n", FORKED, src, common::core::time::now_iso_utc())))
        std::cerr << "[fork] marking " << claim->file.string() << " failed: " << std::strerror(errno) << "\n";
    return {};
}

bool stale_claim(const std::string& new_id) {
    return common::core::id_validate::validate_id(new_id) && look(new_id) == ClaimState::Stale;
}

std::error_code clear_stale_claim(const std::string& new_id) {
    if (!stale_claim(new_id))
        return sys_error(EBUSY);
    // Taken over, unless it went through since it was looked at (EEXIST).
    auto claim = claim_id(new_id);
    if (!claim)
        return claim.error();
    // A perch folder that holds nothing but the claim was made for it.
    claim->made_perch = true;
    return give_up(*claim, made_worktree(claim->lock.fd()));
}

}  // namespace live::fork
