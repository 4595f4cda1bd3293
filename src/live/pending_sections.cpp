#include "live/pending_sections.hpp"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"
#include "common/core/time.hpp"
#include "common/tracked/store.hpp"
#include "live/context.hpp"
#include "live/drop_file.hpp"

namespace live::pending_sections {

namespace fs = std::filesystem;

namespace {

struct DropKind {
    std::string_view kind;
    std::string_view title;
};
constexpr DropKind DROP_KINDS[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};

std::string shown(const fs::path& p) { return common::core::escape::control_escape(p.string()); }

constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view RESET = "\x1b[0m";

std::string red(std::string_view message) { return fmt::format("{}\u26a0 {}{}", RED, message, RESET); }

// Appends `section` to the stored context; why it could not be, or nothing.
std::optional<std::string> store(const fs::path& ctx_file, std::string_view section) {
    (void)common::core::kivery::make_private_dirs(ctx_file.parent_path());
    if (auto err = common::core::files::write_private_file(ctx_file, section, common::core::files::WriteMode::Append))
        return err.message();
    return std::nullopt;
}

}  // namespace

bool append_pending_sections(std::string& out, const fs::path& dir, std::string_view self_id,
                             std::vector<std::string>& warnings) {
    if (!common::core::id_validate::validate_id_chars(self_id))
        return false;
    (void)common::tracked::store::ensure_agent_worktree(self_id);
    const fs::path ctx_file = common::core::kivery::agent_worktree_path(self_id) / live::context::CONTEXT_FILE;
    // Taken once the first drop is: a save or an amendment rewrites the file
    // whole, and would drop a section appended meanwhile.
    std::optional<std::expected<common::tracked::store::WorktreeLock, std::string>> lock;
    bool appended = false;
    for (const DropKind& k : DROP_KINDS) {
        const fs::path drop = live::drop_file::drop_path(dir, self_id, k.kind);
        auto taken = live::drop_file::take(drop);
        if (!taken) {
            // Gone, or no drop of Self's to take (a link, another's file): left
            // as it is. Only what was taken and can't be shown is named.
            const auto& missed = taken.error();
            if (!missed.left_alone())
                warnings.push_back(missed.not_utf8
                                       ? fmt::format("WARNING: {} is not valid UTF-8 ({}); {}", shown(drop),
                                                     *missed.not_utf8, missed.where())
                                       : fmt::format("WARNING: {} can't be read: {}; {}", shown(drop),
                                                     missed.error.message(), missed.where()));
            continue;
        }
        std::string section = fmt::format("\n## {} (written {})\n", k.title,
                                          common::core::time::local_rfc3339(taken->written));
        section += taken->text;
        if (section.back() != '\n')
            section.push_back('\n');

        if (!lock) {
            lock = live::context::lock_context(self_id);
            // Under the lock: a repair left unfinished is finished first, or
            // its folder is not written and the sections wait.
            if (*lock)
                if (auto wt = common::tracked::store::ensure_agent_worktree(self_id);
                    !wt && wt.error().kind == common::tracked::error::TrackedErrorKind::RepairUnfinished)
                    lock = std::unexpected(wt.error().one_line());
        }
        std::optional<std::string> failed = *lock ? store(ctx_file, section) : lock->error();
        if (failed) {
            // Back at its name for the next download; a new drop there keeps it
            // taken, where a starting wrapper finds it.
            const auto back = live::drop_file::put_back(taken->taken, drop);
            warnings.push_back(red(fmt::format(
                "psyche-download: failed to append pending {} for {} to {}: {} ({})", k.kind, self_id,
                shown(ctx_file), *failed,
                back ? fmt::format("drop file kept as {}: {}", shown(taken->taken), back.message())
                     : std::string("drop file retained for retry"))));
            continue;
        }
        (void)live::drop_file::finish(*taken);
        if (!out.empty() && out.back() != '\n')
            out.push_back('\n');
        out += section;
        appended = true;
    }
    return appended;
}

bool append_pending_sections(std::string& out, const fs::path& dir, std::string_view self_id) {
    std::vector<std::string> warnings;
    const bool appended = append_pending_sections(out, dir, self_id, warnings);
    for (const auto& warning : warnings)
        std::cerr << warning << "\n";
    return appended;
}

std::string without_colour(std::string_view warning) {
    if (warning.starts_with(RED) && warning.ends_with(RESET) && warning.size() >= RED.size() + RESET.size())
        warning = warning.substr(RED.size(), warning.size() - RED.size() - RESET.size());
    return std::string(warning);
}

}  // namespace live::pending_sections
