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
#include "common/core/time.hpp"
#include "common/core/no_follow.hpp"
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

// What a fork that went through writes into its claim.
constexpr std::string_view FORKED = "forked ";

std::error_code sys_error(int err) { return {err, std::generic_category()}; }

// <perch of new_id>/.fork-claim: the fork that holds its lock owns the new id.
fs::path claim_file(const std::string& new_id) { return common::core::kivery::perch_dir(new_id) / ".fork-claim"; }

// The claim file's text, read through the lock's descriptor.
std::string claim_text(int fd) {
    std::string text(256, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// A claim a fork wrote "forked" into went through; so did an empty one beside
// the new id's context (a build before the mark). Any other whose lock is
// free is what a killed fork left.
bool went_through(const std::string& new_id, int fd) {
    const std::string text = claim_text(fd);
    std::error_code ec;
    return text.starts_with(FORKED) ||
           (text.empty() &&
            fs::is_regular_file(common::core::kivery::agent_worktree_path(new_id) / "live_context.md", ec));
}

struct Claim {
    fs::path file;
    common::core::lock::FileLock lock;  // held for the fork's life: the kernel drops it with us
};

// Claims the new id in one step: the lock on its claim file is taken without
// waiting, so of forks onto one id at once only one goes on (the others see
// EEXIST), and a fork that is killed lets go of it. A claim whose fork went
// through stays, marked, until the new agent's perch follows it.
std::expected<Claim, std::error_code> claim_id(const std::string& new_id) {
    const fs::path perch = common::core::kivery::perch_dir(new_id);
    if (auto ec = common::core::kivery::refuse_link(perch))
        return std::unexpected(ec);
    if (auto ec = common::core::kivery::make_private_dirs(perch))
        return std::unexpected(ec);
    const fs::path file = claim_file(new_id);
    // Made here, it is no earlier fork's; found, it is judged by its mark.
    const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0 && errno != EEXIST)
        return std::unexpected(sys_error(errno));
    if (made >= 0)
        ::close(made);
    auto lock = common::core::lock::FileLock::file(file, std::chrono::milliseconds(0));
    if (!lock)
        return std::unexpected(sys_error(lock.error().timed_out() ? EEXIST : lock.error().error));
    if (made < 0 && went_through(new_id, lock->fd()))
        return std::unexpected(sys_error(EEXIST));
    return Claim{file, std::move(*lock)};
}

// Marks the claim of a fork that went through, so no later fork takes it over.
void mark_forked(const Claim& claim, const std::string& src) {
    const std::string text = fmt::format("{}{} {}\n", FORKED, src, common::core::time::now_iso_utc());
    if (::ftruncate(claim.lock.fd(), 0) != 0 || ::pwrite(claim.lock.fd(), text.data(), text.size(), 0) < 0)
        std::cerr << "[fork] marking " << claim.file.string() << " failed: " << std::strerror(errno) << "\n";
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
    std::error_code ec;
    const std::string collision = fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id);
    if (fs::exists(common::core::kivery::info_file(new_id), ec))
        return std::unexpected(collision);
    auto claim = claim_id(new_id);
    if (!claim && claim.error() == std::errc::file_exists)
        return std::unexpected(collision);
    if (!claim && claim.error() == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(fmt::format("LINKED_PERCH:{} (the perch directory is a symbolic link)", new_id));
    if (!claim)
        return std::unexpected(
            fmt::format("CLAIM_FAILED:{} the new id could not be claimed ({})", new_id, claim.error().message()));
    // Refused from here on, the fork gives its claim up again.
    auto refuse = [&](std::string why) {
        (void)common::core::no_follow::remove_entry(claim->file);
        return std::unexpected(std::move(why));
    };

    (void)common::tracked::store::ensure_agent_worktree(src);
    (void)common::tracked::store::ensure_agent_worktree(new_id);

    const fs::path src_dir = common::core::kivery::agent_worktree_path(src);
    const fs::path dst_dir = common::core::kivery::agent_worktree_path(new_id);
    const fs::path src_ctx = src_dir / "live_context.md";
    const fs::path dst_ctx = dst_dir / "live_context.md";
    for (const auto& [id, dir] : {std::pair{src, src_dir}, std::pair{new_id, dst_dir}})
        if (common::core::kivery::refuse_linked_in_tree(dir))
            return refuse(live::context::linked_worktree_refusal(id));
    if (!fs::exists(src_ctx, ec))
        return refuse(fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md \u2014 nothing to fork)", src, src));

    (void)common::core::kivery::make_private_dirs(dst_ctx.parent_path());
    if (auto copied = common::core::kivery::atomic_copy_file(src_ctx, dst_ctx); !copied)
        return refuse(
            fmt::format("COPY_FAILED:{} -> {} ({})", src_ctx.string(), dst_ctx.string(), copied.error().message()));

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
    bool record_changed = common::tracked::info::bump_tracked_agent_info(new_id, "commune",
                                                                  common::tracked::repo::derive_current_repo_names(), branch);

    std::vector<std::string> files{"live_context.md"};
    if (memformat)
        files.emplace_back("memformat.xml");
    if (record_changed)
        files.emplace_back("info.json");
    auto subject = common::tracked::text::compose_commit_subject("context-save", new_id,
                                                           memformat ? "memformat" : "live_context", "fork");
    if (auto r = common::tracked::commit::commit_agent_payload(new_id, files, subject); !r)
        std::cerr << "[fork] tracked commit failed for " << new_id
                  << " (payload still on disk): " << r.error().one_line() << "\n";
    mark_forked(*claim, src);
    return {};
}

bool stale_claim(const std::string& new_id) {
    if (!common::core::id_validate::validate_id(new_id) ||
        common::core::kivery::refuse_link(common::core::kivery::perch_dir(new_id)))
        return false;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(claim_file(new_id), ec)))
        return false;
    // Taken only to look: its lock is let go at once, its file stays.
    auto lock = common::core::lock::FileLock::file(claim_file(new_id), std::chrono::milliseconds(0));
    return lock && !went_through(new_id, lock->fd());
}

std::error_code clear_stale_claim(const std::string& new_id) {
    if (!stale_claim(new_id))
        return sys_error(EBUSY);
    auto claim = claim_id(new_id);
    if (!claim)
        return claim.error();
    return common::core::no_follow::remove_entry(claim->file);
}

}  // namespace live::fork
