/*
 * Reads and stores the commune cursor. read_cursor joins the decimal seconds with the JSON place
 * file, and falls back to the seconds alone when the place is absent, unreadable, malformed or
 * older than the seconds. window_for turns a cursor into where one session's next excerpt begins.
 * advanced gives the cursor after a session was told, and advance_cursor applies it under the
 * cursor lock to a freshly read cursor, writing the place before the seconds.
 */
#include "zor/echo/cursor.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/core/kivery.hpp"
#include "common/core/lock.hpp"

namespace zor::echo::cursor {

namespace json = common::core::json;

namespace {

// A place file is a few hundred bytes: anything far larger is not ours.
constexpr std::size_t MAX_PLACE_BYTES = 64 * 1024;

// The seconds as both epoch and floor, nothing passed and no places, so every session reads from
// its start, taking lines stamped after the seconds.
Cursor seconds_only(std::int64_t epoch) { return Cursor{epoch, epoch, 0, {}}; }

// The error names the key, so parse_place can report which member is absent or not an integer.
std::expected<std::int64_t, std::string> i64_member(const json::Json& doc, std::string_view key) {
    auto it = doc.find(key);
    if (it == doc.end())
        return std::unexpected(fmt::format("no `{}`", key));
    auto value = json::i64_field(*it);
    if (!value)
        return std::unexpected(fmt::format("`{}`: {}", key, value.error()));
    return *value;
}

}  // namespace

std::string place_text(const Cursor& cursor) {
    json::Json told = json::Json::array();
    for (const auto& p : cursor.places)
        told.push_back(json::Json{{"session", p.session}, {"offset", p.offset}, {"stamp", p.stamp}});
    return json::dump_compact(
        json::Json{{"epoch", cursor.epoch}, {"floor", cursor.floor}, {"passed", cursor.passed}, {"told", told}});
}

// Each of epoch, floor and passed must be an integer member, and "told" an array whose items all
// have a text session, an integer stamp and a non-negative integer offset; any other form fails
// the whole place.
std::expected<Cursor, std::string> parse_place(std::string_view text) {
    auto doc = json::parse_object_with(text, {"epoch", "floor", "passed", "told"});
    if (!doc)
        return std::unexpected(doc.error());
    Cursor out;
    for (auto [key, field] : {std::pair{"epoch", &out.epoch}, {"floor", &out.floor}, {"passed", &out.passed}}) {
        auto value = i64_member(*doc, key);
        if (!value)
            return std::unexpected(value.error());
        *field = *value;
    }
    const auto& told = (*doc)["told"];
    if (!told.is_array())
        return std::unexpected(json::invalid_type(told, "an array of places"));
    for (const auto& item : told) {
        if (!item.is_object() || !item.contains("session") || !item.contains("offset") || !item.contains("stamp"))
            return std::unexpected(std::string("a place without its session, offset and stamp"));
        auto session = json::text_field(item["session"]);
        auto offset = i64_member(item, "offset");
        auto stamp = i64_member(item, "stamp");
        // A negative offset is refused here because it would wrap when cast to the unsigned offset
        // below.
        if (!session || !offset || !stamp || *offset < 0)
            return std::unexpected(std::string("a place of another form"));
        out.places.push_back({*session, static_cast<std::uint64_t>(*offset), *stamp});
    }
    return out;
}

// A missing place file is no error: it is the ordinary state before the echo commune ever stored
// one.
Read read_cursor(std::string_view self_id) {
    const std::int64_t epoch = excerpt::read_last_commune_epoch(self_id);
    const auto path = common::core::kivery::last_commune_place_path(self_id);
    auto text = common::core::files::read_file(path, MAX_PLACE_BYTES);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory)
            return {seconds_only(epoch), std::nullopt};
        return {seconds_only(epoch), fmt::format("{} unreadable: {}", path.string(), text.error().message())};
    }
    auto place = parse_place(*text);
    if (!place)
        return {seconds_only(epoch), fmt::format("{} holds no place: {}", path.string(), place.error())};
    // Seconds written after it (Self communed since) supersede it.
    if (place->epoch < epoch)
        return {seconds_only(epoch), std::nullopt};
    return {std::move(*place), std::nullopt};
}

// With a place at offset 500, a transcript of 800 bytes reads from byte 500, taking lines stamped
// after the floor. At 300 bytes the file is shorter than what was told, so it reads from byte 0,
// taking lines stamped after the largest of floor, passed and the place's stamp.
excerpt::Window window_for(const Cursor& cursor, std::string_view session, std::uint64_t size) {
    const auto place = std::find_if(cursor.places.begin(), cursor.places.end(),
                                    [&](const Place& p) { return p.session == session; });
    if (place != cursor.places.end() && place->offset <= size)
        return {cursor.floor, place->offset};
    std::int64_t after = std::max(cursor.floor, cursor.passed);
    if (place != cursor.places.end())
        after = std::max(after, place->stamp);
    return {after, 0};
}

// With no stamp, the place keeps its old stamp, or the floor for a new session. Pushing a 17th
// place evicts the front one and raises passed to its stamp if larger. The epoch never falls.
Cursor advanced(Cursor cursor, std::string_view session, std::uint64_t offset, std::optional<std::int64_t> stamp) {
    auto& places = cursor.places;
    const auto old = std::find_if(places.begin(), places.end(), [&](const Place& p) { return p.session == session; });
    std::int64_t last = cursor.floor;
    if (old != places.end()) {
        last = old->stamp;
        places.erase(old);
    }
    places.push_back({std::string(session), offset, stamp.value_or(last)});
    while (places.size() > MAX_PLACES) {
        cursor.passed = std::max(cursor.passed, places.front().stamp);
        places.erase(places.begin());
    }
    if (stamp)
        cursor.epoch = std::max(cursor.epoch, *stamp);
    return cursor;
}

std::expected<Cursor, std::string> advance_cursor(std::string_view self_id, std::string_view session,
                                                  std::uint64_t offset, std::optional<std::int64_t> stamp) {
    // Without the lock nothing is written, and the lock's error message is returned.
    auto lock = common::core::lock::FileLock::file(common::core::kivery::commune_cursor_lock_path(self_id),
                                                   common::core::kivery::COMMUNE_CURSOR_LOCK_PATIENCE);
    if (!lock)
        return std::unexpected(lock.error().message());
    // Afresh: Self may have communed since the excerpt was cut.
    const Cursor now = advanced(read_cursor(self_id).cursor, session, offset, stamp);
    const auto place = common::core::kivery::last_commune_place_path(self_id);
    if (auto w = common::core::kivery::atomic_write_string(place, place_text(now)); !w)
        return std::unexpected(fmt::format("cannot write {}: {}", place.string(), w.error().message()));
    // Kept by a kill before this: the place holds, its epoch not below the seconds.
    if (now.epoch > excerpt::read_last_commune_epoch(self_id))
        if (auto w = common::core::kivery::store_last_commune_epoch(self_id, now.epoch); !w)
            return std::unexpected(fmt::format("cannot write {}: {}",
                                               common::core::kivery::last_commune_epoch_path(self_id).string(),
                                               w.error().message()));
    return now;
}

}  // namespace zor::echo::cursor
