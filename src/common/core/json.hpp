#pragma once
// JSON as zor stores it: a strict reader that refuses a key given twice, the
// typed field readers of small records, and the compact writer. Every
// document zor reads goes through the one parse here, which is linear in its
// input and bounded in depth.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::core::json {

// Generic JSON value; objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// The nesting bound of every document read: arrays and objects open at once.
// Real documents stay far below it; one past it is malformed ("nested deeper
// than 128 levels"), so nothing built from a parse is deeper (the copies, dumps
// and comparisons of a value recurse once per level).
inline constexpr std::size_t MAX_DEPTH = 128;

// Parses exactly one JSON value (whitespace around it allowed, nothing else).
// Unlike nlohmann's own parser this rejects an object that names a key twice,
// at any depth, with "duplicate field `<key>`".
std::expected<Json, std::string> parse_strict(std::string_view text);

// True when arrays and objects in `text` nest deeper than `max_depth` before
// the text stops being JSON (brackets inside strings don't count): the bound
// judged as the parse judges it, without building anything.
bool nests_deeper_than(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// The strict reader of the small records other modules keep: parse_strict,
// then an object holding every key of `required` (other keys are left to the
// caller). Its fields are then read with the typed field readers below.
std::expected<Json, std::string> parse_object_with(std::string_view text,
                                                   std::initializer_list<std::string_view> required);
// A text; a JSON integer (no fraction, no exponent) in the range of the type.
std::expected<std::string, std::string> text_field(const Json& value);
std::expected<std::uint32_t, std::string> u32_field(const Json& value);
std::expected<std::int64_t, std::string> i64_field(const Json& value);

// "invalid type: <what `value` is>, expected <expected>", the field readers' error text.
std::string invalid_type(const Json& value, std::string_view expected);

// Compact JSON text (no blanks, no line breaks); invalid UTF-8 in texts is
// replaced rather than thrown on.
std::string dump_compact(const Json& value);

// A key met twice inside the object found at `path` (keys and array indices
// from the root).
struct Duplicate {
    std::vector<std::string> path;
    std::string key;
};

struct Parsed {
    Json value;
    std::vector<Duplicate> duplicates;
};

// The parse behind parse_strict. With `stop_on_duplicate` false, keys given
// twice are noted instead (the later value wins), so a typed reader can judge
// only its own keys.
std::expected<Parsed, std::string> parse_noting_duplicates(std::string_view text, bool stop_on_duplicate);

}  // namespace common::core::json
