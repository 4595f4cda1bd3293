#pragma once
// The commune cursor as the echo commune reads and advances it. The Self's
// `.last-commune-epoch` stays the decimal seconds that every writer of the
// cursor knows (Self's commune, signoff and amendment write the time of
// their commune there). Beside it, `.last-commune-place` says exactly what
// the echo commune told: for each of the last few sessions, the place in its
// transcript past the last line told and that line's stamp. A line is told
// once: a session's next excerpt begins at its place, whatever the stamps of
// the lines there (a line written in the second of the last one told, or
// stamped earlier but only half written when that was read).
//
// The place is written first and the seconds after it, both under the lock
// every writer of the cursor takes (kivery::commune_cursor_lock_path). It
// holds as long as its "epoch" is not below the seconds: seconds written
// later (by Self, or by a build that keeps no place) supersede it, and a
// cursor of the seconds alone reads as it always did.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zor/echo/excerpt.hpp"

namespace zor::echo::cursor {

// Sessions whose place is kept; older ones go by their stamps.
inline constexpr std::size_t MAX_PLACES = 16;

struct Place {
    std::string session;
    std::uint64_t offset = 0;  // past the last line told (or read past)
    std::int64_t stamp = 0;    // of the last line told
    bool operator==(const Place&) const = default;
};

struct Cursor {
    std::int64_t epoch = 0;   // .last-commune-epoch (0: missing or unreadable)
    // Lines stamped at or before it count as communed in every session: the
    // seconds as the last writer without a place left them.
    std::int64_t floor = 0;
    // Lines stamped at or before it count as told in a session without a
    // place: the last stamp of the sessions whose place was given up.
    std::int64_t passed = 0;
    std::vector<Place> places;  // the session told last at the end
    bool operator==(const Cursor&) const = default;
};

// The Self's cursor as stored. The error (the cursor then reads as its
// seconds alone) says why the place could not be read: unreadable, or no
// place of this form.
struct Read {
    Cursor cursor;
    std::optional<std::string> place_error;
};
Read read_cursor(std::string_view self_id);

// The stored form of the place: {"epoch":..,"floor":..,"passed":..,
// "told":[{"session":..,"offset":..,"stamp":..}, ...]}, and its reading
// (the error says what is wrong with it).
std::string place_text(const Cursor& cursor);
std::expected<Cursor, std::string> parse_place(std::string_view text);

// Where the next excerpt of `session`'s transcript (`size` bytes now) begins:
// at its place, taking lines stamped after the floor; without a place (or
// one past the transcript's end: not the file that was told), from the start,
// taking lines stamped after the floor, the stamps given up and that place's.
excerpt::Window window_for(const Cursor& cursor, std::string_view session, std::uint64_t size);

// `cursor` once `session` was read up to `offset`, its last line told
// stamped `stamp` (none when no line was told): the session's place moves to
// the end, the oldest beyond MAX_PLACES is given up, and the seconds become
// the larger of theirs and `stamp`.
Cursor advanced(Cursor cursor, std::string_view session, std::uint64_t offset, std::optional<std::int64_t> stamp);

// Under the cursor's lock, reads the cursor afresh and stores it advanced
// (the place, then the seconds). The error says what was not written.
std::expected<Cursor, std::string> advance_cursor(std::string_view self_id, std::string_view session,
                                                  std::uint64_t offset, std::optional<std::int64_t> stamp);

}  // namespace zor::echo::cursor
