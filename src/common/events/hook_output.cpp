#include "common/events/hook_output.hpp"

#include <utf8cpp/utf8.h>

#include <algorithm>
#include <system_error>

#include "common/core/escape.hpp"
#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/perch_index.hpp"
#include "common/core/perch_record.hpp"
#include "common/core/process.hpp"
#include "common/core/text.hpp"

namespace common::events::hook_output {

namespace fs = std::filesystem;
namespace perch_index = common::core::perch_index;
using common::core::records::InfoJson;
using common::core::records::PerchState;

bool is_informational(std::string_view body) { return body.find(WORKING_PERCH_NOTICE) != std::string_view::npos; }

std::string classify_priority(std::string_view sender, std::string_view body) {
    if (is_informational(body))
        return "info";
    if (sender.ends_with(PSYCHE_SUFFIX))
        return "normal";
    return "high";
}

namespace {

constexpr std::string_view BLOCK_OPEN = "<zor_messages>\n";
constexpr std::string_view BLOCK_CLOSE = "</zor_messages>\n";
constexpr std::string_view ELEMENT_CLOSE = "</zor_message>\n";

// One element: its opening tag and its escaped body.
struct Element {
    std::string open;
    std::string body;
};

// How much of an escaped body fits `room` bytes, ending neither inside a
// character nor inside an entity (every entity ends with ';' and holds no '&').
std::size_t body_cut(std::string_view body, std::size_t room) {
    auto head = common::core::text::utf8_prefix(body, room);
    if (head.size() == body.size())
        return body.size();
    std::size_t cut = head.size();
    auto amp = head.rfind('&');
    if (amp != std::string_view::npos && head.find(';', amp) == std::string_view::npos)
        cut = amp;
    return cut;
}

// One message's element; the perch it came to only when it is named.
Element element_of(const AddressedMessage& m, std::string_view priority) {
    std::string open = "<zor_message from=\"" + common::core::escape::event_attr_escape(m.from) + "\"";
    if (!m.to.empty())
        open += " to=\"" + common::core::escape::event_attr_escape(m.to) + "\"";
    open += " priority=\"" + std::string(priority) + "\">";
    return Element{std::move(open), common::core::escape::escape_xml(m.body)};
}

// The cap a cut block's text keeps to before `cut_notice`: less by what that
// notice is longer than TRUNCATION_NOTICE.
std::size_t cap_before(std::string_view cut_notice) {
    std::size_t longer = cut_notice.size() > TRUNCATION_NOTICE.size() ? cut_notice.size() - TRUNCATION_NOTICE.size() : 0;
    return MAX_BLOCK_BYTES - std::min(longer, MAX_BLOCK_BYTES);
}

}  // namespace

std::string format_zor_messages(const std::vector<PendingMessage>& messages) {
    return format_zor_messages_block(messages).text;
}

ZorMessagesBlock format_zor_messages_block(const std::vector<PendingMessage>& messages,
                                           std::string_view cut_notice) {
    std::vector<AddressedMessage> addressed;
    addressed.reserve(messages.size());
    for (const auto& [sender, body] : messages)
        addressed.push_back(AddressedMessage{sender, body, {}});
    auto block = format_addressed_block(addressed);
    if (block.whole == 0 && !addressed.empty())
        block.text = format_cut_message(addressed.front(), cut_notice);
    return block;
}

ZorMessagesBlock format_addressed_block(const std::vector<AddressedMessage>& messages) {
    std::vector<Element> elements;
    elements.reserve(messages.size());
    bool high = false;
    bool info = false;
    std::string out(BLOCK_OPEN);
    for (const auto& m : messages) {
        std::string priority = classify_priority(m.from, m.body);
        if (priority == "high")
            high = true;
        else if (priority == "info")
            info = true;
        Element e = element_of(m, priority);
        out += e.open;
        out += e.body;
        out += ELEMENT_CLOSE;
        elements.push_back(std::move(e));
    }
    out += BLOCK_CLOSE;
    out += '\n';
    if (high)
        out += HIGH_BANNER;
    else if (info)
        out += INFO_BANNER;
    if (out.size() <= MAX_BLOCK_BYTES)
        return {std::move(out), messages.size()};

    // Too long: the banner goes first, then the last messages, each wholly:
    // one shown cut here would be shown again, whole, by the next block.
    // What stays is closed, so the agent still reads a whole block.
    const std::size_t cap = cap_before(TRUNCATION_NOTICE);
    std::string cut(BLOCK_OPEN);
    std::size_t whole = 0;
    for (; whole < elements.size(); ++whole) {
        const auto& e = elements[whole];
        if (cut.size() + e.open.size() + e.body.size() + ELEMENT_CLOSE.size() + BLOCK_CLOSE.size() > cap)
            break;
        cut += e.open;
        cut += e.body;
        cut += ELEMENT_CLOSE;
    }
    cut += BLOCK_CLOSE;
    cut += TRUNCATION_NOTICE;
    return {std::move(cut), whole};
}

std::string format_cut_message(const AddressedMessage& message, std::string_view cut_notice) {
    const Element e = element_of(message, classify_priority(message.from, message.body));
    const std::size_t cap = cap_before(cut_notice);
    std::string cut(BLOCK_OPEN);
    std::size_t fixed = cut.size() + e.open.size() + ELEMENT_CLOSE.size() + BLOCK_CLOSE.size();
    if (std::size_t n = fixed < cap ? body_cut(e.body, cap - fixed) : 0; n > 0) {
        cut += e.open;
        cut.append(e.body, 0, n);
        cut += ELEMENT_CLOSE;
    }
    cut += BLOCK_CLOSE;
    cut += cut_notice;
    return cut;
}

fs::path whole_message_file(std::string_view id, std::int64_t row_id) {
    return common::core::kivery::perch_dir(id) / ("message-" + std::to_string(row_id) + ".txt");
}

std::string whole_message_notice(const fs::path& file) {
    return "\n[Message cut here: its whole text is in " + file.string() + "]";
}

bool is_self_kind(PerchState state) {
    return state != PerchState::Psyche && state != PerchState::Spine && state != PerchState::Touch;
}

namespace {

// The record of a Self perch (not psyche, spine or touch) that has its
// `ready` file; nothing for any other directory.
std::optional<InfoJson> self_perch_record(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || !fs::exists(dir / "ready", ec))
        return std::nullopt;
    auto info = common::core::records::read_info_json(dir / "info.json");
    if (!info || !is_self_kind(info->state))
        return std::nullopt;
    return std::move(*info);
}

// The Self perches with a `ready` file among those `keep` takes, in listing
// order; only the records the index can't rule out are read. `not_ready`
// counts those `keep` takes that have no `ready` file (yet).
std::optional<std::vector<SelfPerch>> self_perches_where(const perch_index::Keep& keep,
                                                         std::size_t* not_ready = nullptr) {
    auto listing = perch_index::perches_where(
        [&](std::string_view name, const perch_index::Summary& s) { return is_self_kind(s.state) && keep(name, s); });
    if (!listing.listed)
        return std::nullopt;
    std::vector<SelfPerch> out;
    for (auto& [name, info] : listing.perches) {
        std::error_code ec;
        if (fs::exists(common::core::kivery::ready_file(name), ec))
            out.emplace_back(info.zor_id, std::move(info));
        else if (not_ready)
            ++*not_ready;
    }
    return out;
}

}  // namespace

std::optional<std::vector<SelfPerch>> list_self_perches() {
    return self_perches_where([](std::string_view, const perch_index::Summary&) { return true; });
}

std::vector<SelfPerch> self_perches_of(const std::vector<SelfPerch>& perches) {
    std::vector<SelfPerch> out;
    for (const auto& [name, info] : perches) {
        std::error_code ec;
        if (is_self_kind(info.state) && fs::exists(common::core::kivery::ready_file(name), ec))
            out.emplace_back(info.zor_id, info);
    }
    return out;
}

std::optional<std::string> find_perch_by_parent_pid(const std::vector<SelfPerch>& perches) {
    auto parent = common::core::process::get_parent_pid();
    if (!parent)
        return std::nullopt;
    for (const auto& [id, info] : perches)
        if (info.parent_pid && *info.parent_pid == *parent)
            return id;
    return std::nullopt;
}

std::optional<std::string> find_perch_by_parent_pid() {
    auto parent = common::core::process::get_parent_pid();
    if (!parent)
        return std::nullopt;
    auto perches = self_perches_where(
        [&](std::string_view, const perch_index::Summary& s) { return s.parent_pid == parent; });
    if (!perches)
        return std::nullopt;
    return find_perch_by_parent_pid(*perches);
}

fs::path session_cache_path() { return common::core::kivery::kivery_dir() / ".session-cache"; }

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

namespace {

// The cache is one JSON object keyed by session id. An entry is the perch of
// the session, as the single lookup keeps it, or every perch of the session
// with the writers' mark of the walk that found them:
// {"perches":[...],"mark":"..."}.
common::core::json::Json read_cache() {
    auto text = common::core::files::read_own_regular_file(session_cache_path());
    if (!text)
        return common::core::json::Json::object();
    auto value = common::core::json::parse_strict(*text);
    if (!value || !value->is_object())
        return common::core::json::Json::object();
    return std::move(*value);
}

void write_cache(const common::core::json::Json& cache) {
    (void)common::core::kivery::atomic_write_string(session_cache_path(), common::core::json::dump_compact(cache));
}

// The perches a cache entry names, in its order; none for an entry of
// another shape.
std::vector<std::string> entry_perches(const common::core::json::Json& entry) {
    std::vector<std::string> ids;
    if (entry.is_string())
        ids.push_back(entry.get<std::string>());
    else if (auto list = entry.find("perches"); entry.is_object() && list != entry.end() && list->is_array())
        for (const auto& id : *list)
            if (id.is_string())
                ids.push_back(id.get<std::string>());
    return ids;
}

// Whether `id` is still a Self perch, ready, whose record holds the session:
// the cache spares the walk only while it tells the truth.
bool still_of_session(const std::string& id, std::string_view session_id) {
    if (!common::core::id_validate::validate_id(id))
        return false;
    auto info = self_perch_record(common::core::kivery::perch_dir(id));
    return info && info->zor_id == id && info->session_id == session_id;
}

void remember(std::string_view session_id, const std::string& id) {
    auto cache = read_cache();
    // Every perch of the session, kept by its own lookup, holds this one.
    if (auto hit = cache.find(std::string(session_id)); hit != cache.end() && hit->is_object()) {
        auto ids = entry_perches(*hit);
        if (std::ranges::find(ids, id) != ids.end())
            return;
    }
    cache[std::string(session_id)] = id;
    write_cache(cache);
}

std::optional<std::string> cached_perch(std::string_view session_id) {
    auto cache = read_cache();
    auto hit = cache.find(std::string(session_id));
    if (hit == cache.end())
        return std::nullopt;
    for (auto& id : entry_perches(*hit))
        if (still_of_session(id, session_id))
            return id;
    return std::nullopt;
}

// Every perch of the session, when the cache has them all: each still holds
// the session, and no writer of records has noted a change since the walk
// that found them (a perch that took the session since would be missing).
std::optional<std::vector<std::string>> cached_perches(std::string_view session_id) {
    auto cache = read_cache();
    auto hit = cache.find(std::string(session_id));
    if (hit == cache.end() || !hit->is_object())
        return std::nullopt;
    auto mark = hit->find("mark");
    if (mark == hit->end() || !mark->is_string() || mark->get<std::string>() != perch_index::writers_mark())
        return std::nullopt;
    auto ids = entry_perches(*hit);
    if (ids.empty() || !std::ranges::all_of(ids, [&](const std::string& id) { return still_of_session(id, session_id); }))
        return std::nullopt;
    return ids;
}

void remember_perches(std::string_view session_id, const std::vector<std::string>& ids, const std::string& mark) {
    auto cache = read_cache();
    cache[std::string(session_id)] = common::core::json::Json{{"perches", ids}, {"mark", mark}};
    write_cache(cache);
}

// The cache, then one walk for the record holding the session and, beside it,
// the first perch of this coding-agent process.
struct Walked {
    std::optional<std::string> recording;
    std::optional<std::string> of_process;
};

std::optional<Walked> walk_for(std::string_view session_id, bool by_process,
                               const std::vector<SelfPerch>* listed = nullptr) {
    if (!session_id.empty())
        if (auto id = cached_perch(session_id))
            return Walked{std::move(id), std::nullopt};
    const auto parent = by_process ? common::core::process::get_parent_pid() : std::nullopt;
    // Without a listing only the perches that can answer are read.
    auto walked = listed ? std::nullopt : self_perches_where([&](std::string_view, const perch_index::Summary& s) {
        return (!session_id.empty() && s.session_id == session_id) || (parent && s.parent_pid == parent);
    });
    if (!listed && !walked)
        return std::nullopt;
    const auto& perches = listed ? listed : &*walked;
    Walked found;
    for (const auto& [id, info] : *perches) {
        if (!session_id.empty() && info.session_id == session_id) {
            remember(session_id, id);
            return Walked{id, std::nullopt};
        }
        if (parent && !found.of_process && info.parent_pid == *parent)
            found.of_process = id;
    }
    return found;
}

}  // namespace

std::optional<std::string> find_perch_recording_session(std::string_view session_id) {
    if (session_id.empty())
        return std::nullopt;
    auto walked = walk_for(session_id, false);
    return walked ? walked->recording : std::nullopt;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    return find_perch_by_session(session_id, nullptr);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id, const std::vector<SelfPerch>* listed) {
    auto walked = walk_for(session_id, true, listed);
    if (!walked)
        return std::nullopt;
    if (walked->recording)
        return walked->recording;
    // The session moved on (a clear, a compact, a rotated id) under the same
    // process: its perch follows it.
    if (walked->of_process && !session_id.empty()) {
        // Not had now, it is patched by the next hook's lookup or the session start's own.
        (void)patch_session_id(*walked->of_process, session_id, common::core::process::get_parent_pid());
        remember(session_id, *walked->of_process);
    }
    return walked->of_process;
}

std::vector<std::string> find_perches_by_session(std::string_view session_id) {
    if (!session_id.empty())
        if (auto ids = cached_perches(session_id))
            return std::move(*ids);
    // Taken before the walk: a record changed during it shows at the next lookup.
    const std::string mark = perch_index::writers_mark();
    const auto parent = common::core::process::get_parent_pid();
    std::size_t not_ready = 0;
    auto perches = self_perches_where(
        [&](std::string_view, const perch_index::Summary& s) {
            return (!session_id.empty() && s.session_id == session_id) || (parent && s.parent_pid == parent);
        },
        &not_ready);
    std::vector<std::string> ids;
    if (!perches)
        return ids;
    // A perch of the session that has no `ready` yet (a setup between its
    // record and its marker) would be missing from a cached answer.
    bool whole = not_ready == 0;
    for (const auto& [id, info] : *perches) {
        // Two directories whose records name one id are one spool.
        if (std::ranges::find(ids, id) != ids.end())
            continue;
        // The session moved on under the same process: the perch follows it,
        // as the single lookup's fallback does. Not had now, it is patched by
        // the next hook's lookup.
        if (!session_id.empty() && info.session_id != session_id) {
            (void)patch_session_id(id, session_id, parent);
            whole = false;  // the patch moves the mark: the next lookup keeps the answer
        }
        ids.push_back(id);
    }
    if (whole && !session_id.empty() && !ids.empty())
        remember_perches(session_id, ids, mark);
    return ids;
}

std::expected<common::core::perch_record::Changed, std::string> patch_session_id(
    std::string_view id, std::string_view session_id, std::optional<std::uint32_t> owner) {
    if (!common::core::id_validate::validate_id(id) || !owner)
        return common::core::perch_record::Changed::NoRecord;
    return common::core::perch_record::change(common::core::kivery::perch_dir(id), [&](InfoJson& info) {
        // Judged by the record as it is now, not as the lookup read it: a
        // setup of another session since keeps the perch.
        if (info.parent_pid != owner)
            return false;
        info.session_id = std::string(session_id);
        return true;
    });
}

}  // namespace common::events::hook_output
