/*
 * Takes a project's drop files by renaming each to a taken name before reading it, so text written
 * afterwards lands in a new drop. take and take_leftover both go through take_from, which sorts
 * every failure into a Missed: busy drops go back to their name or wait beside it, and unreadable
 * or non-UTF-8 ones are set aside under the unreadable label. finish appends any text written
 * after the read to the drop's name, removes the taken file, then gives the name to the
 * least-named waiting drop. leftovers lists waiting drops and taken drops whose taker is gone,
 * ordered by the stamp in their names.
 */
#include "live/drop_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/no_follow.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "platform/process.hpp"

namespace live::drop_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TAKEN = "taken";
constexpr std::string_view WAITING = "waiting";
constexpr std::string_view UNREADABLE = "unreadable";
// The kinds leftovers scans for: every directory entry is tested against each of them.
constexpr std::string_view KINDS[] = {"commune", "signoff"};

// "taken-p<pid>-t<epoch>": the taker and when it took, for the
// recorded-process check of whoever finds the drop left taken.
std::string taken_label() {
    // For pid 42 at epoch 1000 this gives "taken-p42-t1000", which parse_taken reads back from
    // what follows "<drop>.taken-".
    return fmt::format("{}-p{}-t{}", TAKEN, platform::process::current_pid(), common::core::time::now_epoch_secs());
}

std::error_code sys_error(int err) { return {err, std::generic_category()}; }

}  // namespace

std::string drop_name(std::string_view self_id, std::string_view kind) {
    return fmt::format("{}-{}.md", self_id, kind);
}

fs::path drop_path(const fs::path& project_dir, std::string_view self_id, std::string_view kind) {
    return project_dir / ".claude" / drop_name(self_id, kind);
}

std::string Missed::where() const {
    const std::string shown = common::core::escape::control_escape(kept.string());
    // A set aside_error means the rename aside failed, so `kept` is still the taken name.
    return aside_error ? fmt::format("left as {} ({})", shown, aside_error.message()) : "set aside as " + shown;
}

namespace {

// A drop its writer still holds open: back at its name, or, when a new drop
// holds that, waiting beside it until the name is free.
Missed give_back_busy(const fs::path& taken, const fs::path& drop) {
    // Always EBUSY; `kept` stays empty when the drop is back at its name or waiting, so
    // left_alone() holds then.
    Missed busy{sys_error(EBUSY), std::nullopt, {}, {}};
    const auto back = put_back(taken, drop);
    if (!back)
        return busy;
    // EEXIST means a new drop took the name meanwhile; the waiting copy is given the name back by
    // restore_waiting.
    if (back == std::errc::file_exists) {
        auto waiting = common::core::files::move_aside(taken, WAITING, drop.filename().string());
        if (waiting)
            return busy;
        // Neither rename worked: the drop lies taken at `taken`, recorded in `kept`.
        busy.aside_error = waiting.error();
    } else {
        busy.aside_error = back;
    }
    busy.kept = taken;
    return busy;
}

std::expected<Taken, Missed> take_from(const fs::path& from, const fs::path& drop) {
    auto taken = common::core::files::take_own_file(from, taken_label(), drop.filename().string());
    // An empty taken path means the rename never happened, so `kept` stays empty and gone() holds
    // for ENOENT.
    if (!taken && taken.error().taken.empty())
        return std::unexpected(Missed{taken.error().error, std::nullopt, {}, {}});
    // Busy is only known after the rename, so the drop is handed back rather than set aside.
    if (!taken && taken.error().error == std::errc::device_or_resource_busy)
        return std::unexpected(give_back_busy(taken.error().taken, drop));
    Missed missed;
    if (!taken) {
        missed.error = taken.error().error;
        missed.kept = taken.error().taken;
    } else if (auto fault = common::core::text::utf8_fault(taken->data)) {
        missed.not_utf8 = std::move(fault);
        missed.kept = taken->path;
    } else {
        return Taken{drop, taken->path, std::move(taken->data), taken->mtime};
    }
    // Kept for a person under a name no consumer takes, never offered again.
    if (auto aside = set_aside(missed.kept, drop, UNREADABLE))
        missed.kept = *aside;
    else
        missed.aside_error = aside.error();
    return std::unexpected(std::move(missed));
}

// The oldest drop waiting for its name gets it, once the name is free.
void restore_waiting(const fs::path& drop) {
    auto entries = common::core::no_follow::list_dir(drop.parent_path());
    if (!entries)
        return;
    // For drop "me-commune.md" the prefix is "me-commune.md.waiting-".
    const std::string prefix = fmt::format("{}.{}-", drop.filename().string(), WAITING);
    std::vector<std::string> waiting;
    for (const auto& entry : *entries)
        if (entry.kind == common::core::no_follow::Kind::File && entry.name.starts_with(prefix))
            waiting.push_back(entry.name);
    if (!waiting.empty())
        (void)put_back(drop.parent_path() / *std::min_element(waiting.begin(), waiting.end()), drop);
}

// The taker a taken name gives ("p<pid>-t<epoch>-<stamp>"), and the stamp.
struct TakenName {
    std::optional<common::core::recorded_process::Recorded> taker;  // none: a build that did not name it
    std::string stamp;
};

TakenName parse_taken(std::string_view rest) {
    unsigned long pid = 0;
    long long epoch = 0;
    int used = 0;
    const std::string text(rest);
    // %n is written only once the trailing '-' is reached, so used > 0 proves the whole prefix
    // matched. "p42-t1000-S" gives pid 42, epoch 1000, used 10 and stamp "S". A zero pid, or one
    // over 32 bits, is rejected before the cast.
    if (std::sscanf(text.c_str(), "p%lu-t%lld-%n", &pid, &epoch, &used) == 2 && used > 0 && pid > 0 &&
        pid <= UINT32_MAX)
        return {common::core::recorded_process::written_within(static_cast<std::uint32_t>(pid),
                                                                common::core::time::TimeSpan{epoch, epoch}),
                text.substr(static_cast<std::size_t>(used))};
    // With no taker, leftovers treats the drop as recoverable, and the whole rest serves as the
    // stamp.
    return {std::nullopt, text};
}

}  // namespace

// A fresh drop is taken from its own name.
std::expected<Taken, Missed> take(const fs::path& drop) { return take_from(drop, drop); }

std::expected<Taken, Missed> take_leftover(const Leftover& left) { return take_from(left.taken, left.drop); }

std::error_code put_back(const fs::path& taken, const fs::path& drop) {
    // Renamed within the same directory, back to the drop's own file name.
    return common::core::files::rename_beside(taken, drop.filename().string());
}

std::error_code finish(const Taken& taken) {
    // Without a lease a writer that paused may have written on after the read.
    auto now = common::core::files::read_own_regular_file(taken.taken);
    // Only a pure extension is carried over: read 10 bytes, now 14 starting with them, the last 4
    // go to the drop's name. A failed append returns before removal, so the taken file stays.
    if (now && now->size() > taken.text.size() && now->starts_with(taken.text))
        if (auto ec = common::core::files::write_private_file(taken.drop, std::string_view(*now).substr(taken.text.size()),
                                                              common::core::files::WriteMode::Append))
            return ec;
    if (auto ec = common::core::no_follow::remove_entry(taken.taken))
        return ec;
    // Only after the removal, so a waiting drop moves only onto a free name.
    restore_waiting(taken.drop);
    return {};
}

std::expected<fs::path, std::error_code> set_aside(const fs::path& taken, const fs::path& drop,
                                                   std::string_view label) {
    return common::core::files::move_aside(taken, label, drop.filename().string());
}

std::vector<Leftover> leftovers(const fs::path& project_dir, std::string_view self_id) {
    // Each leftover is paired with its stamp so the sort below can order them.
    std::vector<std::pair<std::string, Leftover>> found;  // by the stamp in the name
    const fs::path dir = project_dir / ".claude";
    auto entries = common::core::no_follow::list_dir(dir);
    if (!entries)
        return {};
    for (const auto& entry : *entries) {
        if (entry.kind != common::core::no_follow::Kind::File)
            continue;
        for (std::string_view kind : KINDS) {
            const std::string drop = drop_name(self_id, kind);
            const std::string taken = fmt::format("{}.{}-", drop, TAKEN);
            const std::string waiting = fmt::format("{}.{}-", drop, WAITING);
            // Built for every kind, but kept only when the entry matches one of its prefixes.
            Leftover left{std::string(kind), dir / entry.name, dir / drop, false};
            if (entry.name.starts_with(waiting)) {
                left.waiting = true;
                found.emplace_back(entry.name.substr(waiting.size()), std::move(left));
            } else if (entry.name.starts_with(taken)) {
                auto name = parse_taken(std::string_view(entry.name).substr(taken.size()));
                // Taken drops whose recorded taker still runs are skipped.
                if (!name.taker || common::core::recorded_process::is_gone(*name.taker))
                    found.emplace_back(std::move(name.stamp), std::move(left));
            }
        }
    }
    // A stable sort keeps directory order for equal stamps.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Leftover> out;
    for (auto& [stamp, left] : found)
        out.push_back(std::move(left));
    return out;
}

}  // namespace live::drop_file
