#include "zor/doctor_stale.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <unistd.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/recorded_process.hpp"
#include "common/core/text.hpp"
#include "common/core/time.hpp"
#include "common/core/records.hpp"
#include "common/msg/registry.hpp"
#include "common/msg/set_aside.hpp"
#include "live/fork.hpp"
#include "live/wrapper/launch.hpp"
#include "platform/socket.hpp"

namespace zor::doctor_stale {

namespace fs = std::filesystem;
namespace recorded = common::core::recorded_process;
using doctor::DiagRow;
using doctor::DiagStatus;

namespace {

constexpr std::string_view PERCHES = "perches";
constexpr std::string_view REGISTRY = "registry";
constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// The Self of a Psyche perch "<self>-psyche".
std::optional<std::string> psyche_self(const std::string& id, const common::core::records::InfoJson& record) {
    if (record.state != common::core::records::PerchState::Psyche || !id.ends_with(PSYCHE_SUFFIX))
        return std::nullopt;
    std::string self = id.substr(0, id.size() - PSYCHE_SUFFIX.size());
    if (!common::core::id_validate::validate_id(self))
        return std::nullopt;
    return self;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Something still runs for a perch whose record can't tell: a wrapper of its
// Self (of itself, for a Self: its ready marker keeps that wrapper going), or
// a listener the registry names for it. A registry that can't be read can't
// rule one out.
bool still_served(const std::string& id) {
    if (live::wrapper::launch::running_wrapper(id))
        return true;
    if (id.ends_with(PSYCHE_SUFFIX))
        if (const std::string self = id.substr(0, id.size() - PSYCHE_SUFFIX.size());
            common::core::id_validate::validate_id(self) && live::wrapper::launch::running_wrapper(self))
            return true;
    const fs::path kivery = common::core::kivery::kivery_dir();
    if (!present(kivery / common::msg::registry::REGISTRY_FILE) &&
        !common::core::kivery::refuse_link(kivery / common::msg::registry::REGISTRY_FILE))
        return false;
    auto rows = common::msg::registry::read_rows(kivery);
    if (!rows)
        return true;
    return std::ranges::any_of(*rows, [&](const auto& row) {
        return row.id == id && !common::msg::registry::listener_gone(row);
    });
}

// What a write cut short leaves of a record: none at all, or a file that is
// empty or not JSON (a JSON record this build can't read may be a newer
// build's). Says which; nothing for a record that is JSON or can't be read.
std::optional<std::string> torn_record(const std::string& id) {
    auto text = common::core::files::read_file(common::core::kivery::info_file(id));
    if (!text)
        return text.error() == std::errc::no_such_file_or_directory ? std::optional<std::string>("no info.json")
                                                                     : std::nullopt;
    if (common::core::text::trim_ws(*text).empty())
        return "info.json is empty";
    if (!common::core::json::parse_noting_duplicates(*text, false))
        return "info.json is not JSON";
    return std::nullopt;
}

}  // namespace

PerchFinding judge_perch(const std::string& id) {
    // A soft stop through a planted link would remove files outside the tree.
    if (common::core::kivery::refuse_link(common::core::kivery::perch_dir(id)))
        return {PerchVerdict::Linked, std::nullopt, {}};
    if (!present(common::core::kivery::ready_file(id)))
        return {};
    auto record = common::core::records::read_info_json(common::core::kivery::info_file(id));
    if (!record) {
        if (auto torn = torn_record(id); torn && !still_served(id))
            return {PerchVerdict::NoRecord, std::nullopt, *torn};
        return {PerchVerdict::Unreadable, std::nullopt, record.error()};
    }
    // Between inner polls a Psyche's record says BUSY or names a predecessor
    // of a hand-off; the wrapper pid file names the process that serves it.
    if (auto self = psyche_self(id, *record))
        if (auto wrapper = live::wrapper::launch::recorded_wrapper_pid(*self)) {
            if (live::wrapper::launch::running_wrapper(*self))
                return {PerchVerdict::Live, wrapper, {}};
            return {PerchVerdict::Stale, wrapper, {}};
        }
    auto pid = record->pid.numeric();
    if (!pid)
        return {PerchVerdict::Live, std::nullopt, {}};  // BUSY: its listener closed, its owner decides
    // Gone, or its pid held by a later process: one we may not signal, or one
    // the record can't tell apart, still runs (never stale on a guess).
    if (recorded::is_gone(recorded::written_within(*pid, common::core::records::started_span(*record))))
        return {PerchVerdict::Stale, pid, {}};
    return {PerchVerdict::Live, pid, {}};
}

namespace {

// Judged again under the perch's lock: a setup or a follow may have taken the
// perch up since, and none can in between. `clear` clears it and gives its row.
void clear_under_lock(std::vector<DiagRow>& found, const fs::path& dir, const std::string& id,
                      const PerchFinding& finding, std::string_view what, const std::function<DiagRow()>& clear) {
    auto held = common::core::perch_record::lock_perch(dir);
    if (!held) {
        found.push_back({std::string(PERCHES), fmt::format("{} {} left as it is: {}", what, id, held.error().message()),
                         DiagStatus::Warn});
        return;
    }
    const PerchFinding now = judge_perch(id);
    if (now.verdict != finding.verdict || now.pid != finding.pid)
        return;
    found.push_back(clear());
}

}  // namespace

std::vector<DiagRow> check_perches(bool fix) {
    std::vector<DiagRow> found;
    std::size_t live = 0, stale = 0;
    for (const auto& dir : common::core::kivery::perch_dirs()) {
        const std::string id = dir.filename().string();
        if (!common::core::id_validate::validate_id(id))
            continue;
        if (live::fork::stale_claim(id)) {
            found.push_back({std::string(PERCHES), fmt::format("perch {}: a .fork-claim left by a fork that never finished", id),
                             DiagStatus::Warn});
            if (fix) {
                const auto ec = live::fork::clear_stale_claim(id);
                found.push_back({std::string(PERCHES),
                                 ec ? fmt::format("could not remove the fork claim of {}: {}", id, ec.message())
                                    : fmt::format("removed the stale fork claim of {}", id),
                                 ec ? DiagStatus::Warn : DiagStatus::Pass});
            }
        }
        const PerchFinding finding = judge_perch(id);
        switch (finding.verdict) {
        case PerchVerdict::Offline: break;
        case PerchVerdict::Live: ++live; break;
        case PerchVerdict::Unreadable:
            found.push_back({std::string(PERCHES),
                             fmt::format("perch {}: unreadable record ({}); left as it is", id, finding.why),
                             DiagStatus::Warn});
            break;
        case PerchVerdict::NoRecord:
            ++stale;
            found.push_back({std::string(PERCHES),
                             fmt::format("perch {}: ready but no readable record ({}) (run --fix to clear it)", id,
                                         finding.why),
                             DiagStatus::Warn});
            if (fix)
                clear_under_lock(found, dir, id, finding, "perch", [&] {
                    // Kept for a person to look at, and out of the way of the
                    // next setup or start, which keeps a record it finds.
                    std::string kept;
                    if (present(common::core::kivery::info_file(id))) {
                        auto moved = common::core::files::move_aside_unreadable(common::core::kivery::info_file(id));
                        if (!moved)
                            return DiagRow{std::string(PERCHES),
                                           fmt::format("perch {} left as it is: could not move its record aside: {}",
                                                       id, moved.error().message()),
                                           DiagStatus::Warn};
                        kept = fmt::format(", its record moved to {}", moved->string());
                    }
                    common::core::kivery::soft_stop_perch(dir, id);
                    return DiagRow{std::string(PERCHES), fmt::format("cleared perch {}: ready removed{}", id, kept),
                                   DiagStatus::Pass};
                });
            break;
        case PerchVerdict::Linked:
            found.push_back({std::string(PERCHES),
                             fmt::format("perch {}: the perch directory is a symbolic link; left as it is", id),
                             DiagStatus::Warn});
            break;
        case PerchVerdict::Stale:
            ++stale;
            found.push_back(
                {std::string(PERCHES), fmt::format("stale perch {}: pid {} gone", id, *finding.pid), DiagStatus::Warn});
            if (fix)
                clear_under_lock(found, dir, id, finding, "stale perch", [&] {
                    common::core::kivery::soft_stop_perch(dir, id);
                    return DiagRow{std::string(PERCHES),
                                   fmt::format("soft-stopped stale perch {} (record and queued messages kept)", id),
                                   DiagStatus::Pass};
                });
            break;
        }
    }
    std::vector<DiagRow> rows{{std::string(PERCHES), fmt::format("{} live, {} stale", live, stale), DiagStatus::Pass}};
    rows.insert(rows.end(), found.begin(), found.end());
    return rows;
}

std::vector<DiagRow> check_registry(bool fix) {
    const fs::path kivery = common::core::kivery::kivery_dir();
    std::vector<DiagRow> found;
    std::size_t live = 0, stale = 0;
    // No registry yet: nothing listens, and opening one would create it.
    if (present(kivery / common::msg::registry::REGISTRY_FILE) ||
        common::core::kivery::refuse_link(kivery / common::msg::registry::REGISTRY_FILE)) {
        // A registry that holds no database is moved aside and made anew by
        // its next opening; only --fix opens it here. A look writes nothing.
        if (auto readable = common::msg::registry::check_readable(kivery); !readable) {
            const bool mendable = common::msg::set_aside::holds_no_database(readable.error());
            found.push_back({std::string(REGISTRY),
                             fmt::format("unreadable: {}{}", readable.error().what(),
                                         mendable && !fix ? " (run --fix to move it aside and start a fresh one)" : ""),
                             DiagStatus::Warn});
            if (!mendable || !fix)
                return found;
        }
        auto listed = fix ? common::msg::registry::list_rows(kivery) : common::msg::registry::read_rows(kivery);
        for (const auto& s : common::msg::set_aside::take_set_aside())
            found.push_back({std::string(REGISTRY),
                             fmt::format("moved {} to {} and started a fresh one", s.store, s.moved_to.string()),
                             DiagStatus::Pass});
        if (!listed) {
            found.push_back(
                {std::string(REGISTRY), fmt::format("unreadable: {}", listed.error().what()), DiagStatus::Warn});
            return found;
        }
        for (const auto& row : *listed) {
            // Every listener registers its own pid; a row without one is no listener's.
            if (!row.entry.pid)
                continue;
            const auto addr = platform::socket::parse_socket_addr(row.entry.address);
            // Answered for that id: the registered process still runs and a
            // socket of ours listens at its address.
            const bool answers = !common::msg::registry::listener_gone(row) &&
                                 addr && addr->is_loopback() &&
                                 platform::socket::tcp_listener_uid(*addr) == ::geteuid();
            if (answers) {
                ++live;
                continue;
            }
            ++stale;
            found.push_back({std::string(REGISTRY),
                             fmt::format("stale registry row {} -> {}", row.id, row.entry.address), DiagStatus::Warn});
            if (!fix)
                continue;
            // Only while the row still names that pid and address: a listener
            // that registered the id since keeps its row.
            auto gone = common::msg::registry::unregister_agent(row.id, kivery, {*row.entry.pid, addr});
            if (!gone)
                found.push_back({std::string(REGISTRY),
                                 fmt::format("could not delete registry row {}: {}", row.id, gone.error().what()),
                                 DiagStatus::Warn});
            else if (*gone)
                found.push_back({std::string(REGISTRY),
                                 fmt::format("deleted stale registry row {} -> {}", row.id, row.entry.address),
                                 DiagStatus::Pass});
        }
    }
    std::vector<DiagRow> rows{{std::string(REGISTRY), fmt::format("{} live, {} stale", live, stale), DiagStatus::Pass}};
    rows.insert(rows.end(), found.begin(), found.end());
    return rows;
}

}  // namespace zor::doctor_stale
