#include "common/core/json.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace common::core::json {

namespace {

// The nesting bound, as every reader judges it: arrays and objects open at once.
class Nesting {
public:
    explicit Nesting(std::size_t max) : max_(max) {}
    // False (and exceeded from then on) when one more level would pass the bound.
    bool open() {
        if (depth_ == max_) {
            exceeded_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    void close() { --depth_; }
    bool exceeded() const { return exceeded_; }

private:
    std::size_t max_;
    std::size_t depth_ = 0;
    bool exceeded_ = false;
};

// The members of an object being read, in the order given, each found by its
// key through an open-addressing table of their places (no node per key).
class Members {
public:
    using Member = std::pair<std::string, Json>;

    // The place of `key`, if the object has it already.
    std::optional<std::size_t> find(const std::string& key) const {
        if (list_.size() < WALK_LIMIT) {
            for (std::size_t i = 0; i < list_.size(); ++i)
                if (list_[i].first == key)
                    return i;
            return std::nullopt;
        }
        const std::size_t h = hash(key);
        for (std::size_t at = h & mask();; at = (at + 1) & mask()) {
            const Slot slot = slots_[at];
            if (slot.place == EMPTY)
                return std::nullopt;
            if (slot.tag == tag(h) && list_[slot.place].first == key)
                return slot.place;
        }
    }
    // Appends a member under a key it does not have yet; its place.
    std::size_t add(std::string&& key) {
        list_.emplace_back(std::move(key), nullptr);
        const std::size_t place = list_.size() - 1;
        if (list_.size() == WALK_LIMIT || (list_.size() >= WALK_LIMIT && list_.size() * 2 > slots_.size()))
            rebuild();
        else if (list_.size() > WALK_LIMIT)
            slot_in(place);
        return place;
    }
    Member& operator[](std::size_t place) { return list_[place]; }
    const Member& operator[](std::size_t place) const { return list_[place]; }
    // The object, in the order its keys came; the members are moved out.
    Json::object_t take() {
        return Json::object_t(std::make_move_iterator(list_.begin()), std::make_move_iterator(list_.end()));
    }

private:
    // Below this many keys a walk is cheaper than hashing.
    static constexpr std::size_t WALK_LIMIT = 16;
    static constexpr std::uint32_t EMPTY = UINT32_MAX;

    // A place and the top of its key's hash: most keys that differ are told
    // apart without a look at the member itself.
    struct Slot {
        std::uint32_t place;
        std::uint32_t tag;
    };

    static std::size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }
    static std::uint32_t tag(std::size_t h) { return static_cast<std::uint32_t>(std::uint64_t(h) >> 32); }
    std::size_t mask() const { return slots_.size() - 1; }
    void slot_in(std::size_t place) {
        const std::size_t h = hash(list_[place].first);
        std::size_t at = h & mask();
        while (slots_[at].place != EMPTY)
            at = (at + 1) & mask();
        slots_[at] = Slot{static_cast<std::uint32_t>(place), tag(h)};
    }
    // A table at least four times the keys: at most half full until the next.
    void rebuild() {
        slots_.assign(std::bit_ceil(list_.size() * 4), Slot{EMPTY, 0});
        for (std::size_t i = 0; i < list_.size(); ++i)
            slot_in(i);
    }

    std::vector<Member> list_;
    std::vector<Slot> slots_;  // every text this reads is far below 2^32 keys
};

// Builds a DOM like nlohmann's own parser does, but notices keys given twice
// and stops past the nesting bound. In strict mode the first duplicate stops
// the parse; otherwise duplicates are collected (the later value wins, in the
// first one's place) so a typed reader can judge only its own keys.
//
// Linear in the input: nlohmann's ordered map finds a key by walking all its
// keys and copies its members whenever it grows, so an object's members are
// gathered apart (found by their own index, moved when the list grows) and
// become the map once the object closes.
class DomBuilder {
public:
    explicit DomBuilder(bool stop_on_duplicate) : stop_on_duplicate_(stop_on_duplicate) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        Members& members = stack_.back().members;
        if (auto seen = members.find(k)) {
            if (stop_on_duplicate_) {
                error_ = fmt::format("duplicate field `{}`", k);
                return false;
            }
            duplicates_.push_back({path_, k});
            member_ = *seen;
            return true;
        }
        member_ = members.add(std::move(k));
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // Drop the "[json.exception.parse_error.101] " tag.
        if (auto pos = what.find("] "); pos != std::string_view::npos && what.starts_with("[json."))
            what.remove_prefix(pos + 2);
        error_ = std::string(what);
        return false;
    }

    Json root;
    std::string error_;
    std::vector<Duplicate> duplicates_;

private:
    // An open array or object; an object's members wait in `members` until it closes.
    struct Frame {
        Json* value;
        Members members;
    };

    // Where the next value goes.
    Json* slot() {
        if (stack_.empty())
            return &root;
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            top.value->push_back(nullptr);
            return &top.value->back();
        }
        return &top.members[member_].second;
    }
    // The path component naming the value slot() gave last.
    std::string component() const {
        const Frame& top = stack_.back();
        if (top.value->is_array())
            return std::to_string(top.value->size() - 1);
        return top.members[member_].first;
    }
    bool put(Json&& v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Json&& container) {
        if (!nesting_.open()) {
            error_ = fmt::format("nested deeper than {} levels", MAX_DEPTH);
            return false;
        }
        Json* target = slot();
        *target = std::move(container);
        if (!stack_.empty())
            path_.push_back(component());
        stack_.push_back(Frame{target, {}});
        return true;
    }
    bool close() {
        nesting_.close();
        Frame& top = stack_.back();
        if (top.value->is_object())
            top.value->get_ref<Json::object_t&>() = top.members.take();
        stack_.pop_back();
        if (!stack_.empty())
            path_.pop_back();
        return true;
    }

    bool stop_on_duplicate_;
    Nesting nesting_{MAX_DEPTH};
    std::vector<Frame> stack_;
    std::vector<std::string> path_;
    std::size_t member_ = 0;  // the place of the object member whose value comes next
};

// Follows a parse only to judge its nesting; builds nothing.
class NestingProbe : public nlohmann::json_sax<Json> {
public:
    explicit NestingProbe(std::size_t max) : nesting_(max) {}
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return nesting_.open(); }
    bool start_array(std::size_t) override { return nesting_.open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool exceeded() const { return nesting_.exceeded(); }

private:
    bool close() {
        nesting_.close();
        return true;
    }
    Nesting nesting_;
};

// How a value shows in an error text, e.g. `integer `5``.
std::string unexpected(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
        return fmt::format("string {}", dump_compact(v));
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

}  // namespace

std::expected<Parsed, std::string> parse_noting_duplicates(std::string_view text, bool stop_on_duplicate) {
    DomBuilder builder(stop_on_duplicate);
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok)
        return std::unexpected(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
    return Parsed{std::move(builder.root), std::move(builder.duplicates_)};
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
    auto parsed = parse_noting_duplicates(text, true);
    if (!parsed)
        return std::unexpected(parsed.error());
    return std::move(parsed->value);
}

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
    NestingProbe probe(max_depth);
    try {
        (void)Json::sax_parse(text, &probe, Json::input_format_t::json, true);
    } catch (const std::exception&) {
        // A text the parser throws on is malformed, not deep.
    }
    return probe.exceeded();
}

std::expected<Json, std::string> parse_object_with(std::string_view text,
                                                   std::initializer_list<std::string_view> required) {
    auto doc = parse_strict(text);
    if (!doc)
        return doc;
    if (!doc->is_object())
        return std::unexpected(invalid_type(*doc, "a map"));
    for (auto key : required)
        if (!doc->contains(key))
            return std::unexpected(fmt::format("missing field `{}`", key));
    return doc;
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::string, std::string> text_field(const Json& v) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<std::uint32_t, std::string> u32_field(const Json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= static_cast<std::int64_t>(UINT32_MAX))
            return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: {}, expected u32", unexpected(v)));
    return std::unexpected(invalid_type(v, "u32"));
}

std::expected<std::int64_t, std::string> i64_field(const Json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: {}, expected i64", unexpected(v)));
    return std::unexpected(invalid_type(v, "i64"));
}

}  // namespace common::core::json
