#include "common/core/json.hpp"

#include <fmt/format.h>

namespace common::core::json {

namespace {

// Builds a DOM like nlohmann's own parser does, but notices keys given twice.
// In strict mode the first duplicate stops the parse; otherwise duplicates are
// collected (the later value wins) so a typed reader can judge only its own keys.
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
        if (stack_.back()->contains(k)) {
            if (stop_on_duplicate_) {
                error_ = fmt::format("duplicate field `{}`", k);
                return false;
            }
            duplicates_.push_back({path_, k});
        }
        key_ = std::move(k);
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
    // Where the next value goes; also the path component naming it.
    Json* slot(std::string& component) {
        if (stack_.empty())
            return &root;
        Json* top = stack_.back();
        if (top->is_array()) {
            component = std::to_string(top->size());
            top->push_back(nullptr);
            return &top->back();
        }
        component = key_;
        return &(*top)[key_];
    }
    bool put(Json&& v) {
        std::string component;
        *slot(component) = std::move(v);
        return true;
    }
    bool open(Json&& container) {
        std::string component;
        bool nested = !stack_.empty();
        Json* target = slot(component);
        *target = std::move(container);
        if (nested)
            path_.push_back(component);
        stack_.push_back(target);
        return true;
    }
    bool close() {
        stack_.pop_back();
        if (!stack_.empty())
            path_.pop_back();
        return true;
    }

    bool stop_on_duplicate_;
    std::vector<Json*> stack_;
    std::vector<std::string> path_;
    std::string key_;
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
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character can't end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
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
