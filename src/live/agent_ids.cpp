#include "live/agent_ids.hpp"

#include <chrono>
#include <ctime>
#include <iostream>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utf8cpp/utf8.h>

#include "common/core/files.hpp"
#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"

namespace live::agent_ids {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

bool valid_id(const std::string& id) { return common::core::id_validate::validate_id(id).has_value(); }

// Reads `n` ASCII digits at `pos`; false when any is missing.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

}  // namespace

fs::path global_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

std::optional<std::string> epoch_to_iso_utc(std::int64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0)
        return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string current_iso_utc() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return epoch_to_iso_utc(now.time_since_epoch().count()).value_or("1970-01-01T00:00:00Z");
}

std::string file_mtime_iso(const fs::path& path) {
    std::int64_t secs = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
        secs = st.st_mtim.tv_sec;
    if (auto text = epoch_to_iso_utc(secs))
        return *text;
    return current_iso_utc();
}

std::int64_t iso_to_epoch(std::string_view s) {
    size_t p = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, p, 4, year) || !expect(s, p, '-') || !digits(s, p, 2, month) || !expect(s, p, '-') ||
        !digits(s, p, 2, day))
        return 0;
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' '))
        return 0;
    ++p;
    if (!digits(s, p, 2, hour) || !expect(s, p, ':') || !digits(s, p, 2, minute) || !expect(s, p, ':') ||
        !digits(s, p, 2, second))
        return 0;
    if (p < s.size() && s[p] == '.') {
        size_t start = ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        if (p == start)
            return 0;
    }
    if (p >= s.size())
        return 0;
    int offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh, om;
        if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59)
            return 0;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return 0;
    }
    if (p != s.size())
        return 0;
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                             date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60)
        return 0;
    if (second == 60)  // a leap second counts as the second before it
        second = 59;
    std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::optional<AgentIdsState> parse_roster(std::string_view text, const std::string& fallback_time,
                                          std::string* error) {
    ordered_json doc;
    try {
        doc = ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        if (error)
            *error = e.what();
        return std::nullopt;
    }
    AgentIdsState st;
    st.version = 1;
    if (!doc.is_object())
        return st;
    if (auto it = doc.find("version"); it != doc.end() && it->is_number_integer() && !it->is_number_float()) {
        if (it->is_number_unsigned() ? it->get<std::uint64_t>() <= UINT32_MAX
                                     : (it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= UINT32_MAX))
            st.version = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    if (auto it = doc.find("last_used"); it != doc.end() && it->is_string())
        st.last_used = it->get<std::string>();
    auto ids = doc.find("ids");
    if (ids == doc.end() || !ids->is_array())
        return st;
    for (const auto& el : *ids) {
        AgentEntry entry;
        if (el.is_string()) {
            entry = {el.get<std::string>(), fallback_time};
        } else if (el.is_object()) {
            auto id = el.find("id");
            if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
                continue;
            entry.id = id->get<std::string>();
            auto la = el.find("last_active");
            bool has_time = la != el.end() && la->is_string() && !la->get_ref<const std::string&>().empty();
            entry.last_active = has_time ? la->get<std::string>() : fallback_time;
        } else {
            continue;
        }
        if (valid_id(entry.id))
            st.ids.push_back(std::move(entry));
    }
    return st;
}

AgentIdsState read_from(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        return {};
    auto text = common::core::files::read_file(path);
    if (!text || !utf8::is_valid(text->begin(), text->end()))
        return {};
    std::string error;
    auto st = parse_roster(*text, file_mtime_iso(path), &error);
    if (!st) {
        std::cerr << fmt::format("[agent_ids] malformed JSON at {}: {} \u2014 treating as empty\n", path.string(),
                                 error);
        return {};
    }
    return *st;
}

AgentIdsState read_global() { return read_from(global_path()); }

std::string render_roster(const AgentIdsState& state) {
    ordered_json doc = ordered_json::object();
    doc["version"] = 2;
    doc["ids"] = ordered_json::array();
    for (const auto& e : state.ids)
        doc["ids"].push_back(ordered_json{{"id", e.id}, {"last_active", e.last_active}});
    doc["last_used"] = state.last_used;
    // Invalid UTF-8 is written as U+FFFD rather than throwing.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::error_code> write_to(const fs::path& path, const AgentIdsState& state) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(ec);
    }
    return common::core::kivery::atomic_write_string(path, render_roster(state));
}

void bump_at(const fs::path& path, const std::string& id, BumpKind kind) {
    // An identifier the reader would drop is not worth a write.
    if (!valid_id(id))
        return;
    AgentIdsState st = read_from(path);
    std::string now = current_iso_utc();
    bool found = false;
    for (auto& e : st.ids) {
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    if (!found)
        st.ids.push_back({id, now});
    if (kind == BumpKind::Start || kind == BumpKind::Revive)
        st.last_used = id;
    st.version = 2;
    (void)write_to(path, st);
}

void bump(const std::string& id, BumpKind kind) { bump_at(global_path(), id, kind); }

}  // namespace live::agent_ids
