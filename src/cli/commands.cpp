// From match results to command values, and the values' diagnostic text form.
#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/tree.hpp"
#include "common/core/escape.hpp"

namespace cli::commands {

using cli::error::ErrorKind;
using cli::tree::ValueType;
using cli::tree::number_error;
using cli::tree::parse_u32;
using cli::tree::parse_u64;
using common::core::escape::Quoting;
using common::core::escape::quoted;

namespace {

// variant_name indexes this table by Commands::Value's index, so the order must follow the
// variant's alternatives. The assert below checks the count only.
constexpr std::array<std::string_view, 29> COMMAND_VARIANTS = {
    "Setup",          "Poll",          "Send",         "Ring",         "List",
    "Whoami",         "Stop",          "CleanupSession", "WfkSetup",   "Reboot",
    "Signoff",        "Stash",         "Reply",        "SessionResume", "PluginSessionStart",
    "Live",           "NewAlarm",      "VersionRemind", "HookSubagentStart", "HookSubagentStop",
    "ListWorking",    "PsycheWrapper", "SpineWrapper", "TouchWrapper", "HookCheck",
    "HookIdle",       "HookPrompt",    "Doctor",       "EchoCommune"};
static_assert(COMMAND_VARIANTS.size() == std::variant_size_v<Commands::Value>);

// The same rule holds for LiveCommands::Value: position, not just count, must match.
constexpr std::array<std::string_view, 16> LIVE_VARIANTS = {
    "Start",  "Stop",          "List",       "Commune", "PulseWait",    "ListPsyches", "ContextSave", "PsycheDownload",
    "ClearPsyche", "SuppressDrift", "Revive", "BootSpine", "Signoff", "AmendSignoff", "Fork",        "PickSpec"};
static_assert(LIVE_VARIANTS.size() == std::variant_size_v<LiveCommands::Value>);

// Builds a bare Error of the given kind and message; every conversion failure here goes through
// it.
Error conversion_error(ErrorKind kind, std::string message) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

Error missing_subcommand() {
    return conversion_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
}
Error invalid_subcommand(const std::string& name) {
    return conversion_error(ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized");
}

// Reads each field of a command value from its matches by identifier.
struct FieldReader {
    const ArgMatches& m;
    // Holds the first failure only. Later field errors never replace it, and the remaining fields
    // are still read.
    std::optional<Error> err;

    // Null both when the identifier is absent and when it has an empty value list; otherwise the
    // first value.
    const std::string* single(std::string_view id) {
        const auto* v = m.get(std::string(id));
        return v && !v->empty() ? &v->front() : nullptr;
    }
    // Records MissingRequiredArgument naming the identifier, unless an earlier error is already
    // held.
    const std::string* required(std::string_view id) {
        const auto* v = single(id);
        if (!v && !err)
            err = conversion_error(ErrorKind::MissingRequiredArgument,
                                   "the following required argument was not provided: " + std::string(id));
        return v;
    }
    // Parses as u32 or u64 according to T. A bad text such as "x9" for id "pid" records "invalid
    // value 'x9' for 'pid': " followed by number_error's text.
    template <class T>
    std::optional<T> number(std::string_view id, const std::string& text) {
        std::optional<T> n;
        if constexpr (std::is_same_v<T, std::uint32_t>)
            n = parse_u32(text);
        else
            n = parse_u64(text);
        if (!n && !err)
            err = conversion_error(ErrorKind::InvalidValue,
                                   fmt::format("invalid value '{}' for '{}': {}", text, id,
                                               number_error(text, std::is_same_v<T, std::uint32_t> ? ValueType::U32
                                                                                                   : ValueType::U64)));
        return n;
    }

    void operator()(std::string_view id, std::string& out) {
        if (auto* v = required(id)) out = *v;
    }
    void operator()(std::string_view id, std::uint64_t& out) {
        if (auto* v = required(id))
            if (auto n = number<std::uint64_t>(id, *v)) out = *n;
    }
    void operator()(std::string_view id, std::uint32_t& out) {
        if (auto* v = required(id))
            if (auto n = number<std::uint32_t>(id, *v)) out = *n;
    }
    // For flag fields, an absent value or any text other than exactly "true" gives false, never an
    // error.
    void operator()(std::string_view id, bool& out) {
        const auto* v = single(id);
        out = v && *v == "true";
    }
    void operator()(std::string_view id, OptText& out) {
        if (auto* v = single(id)) out = *v;
    }
    void operator()(std::string_view id, OptPath& out) {
        if (auto* v = single(id)) out = std::filesystem::path(*v);
    }
    // A value that is present but cannot be parsed leaves out empty and records the error.
    void operator()(std::string_view id, OptU64& out) {
        if (auto* v = single(id)) out = number<std::uint64_t>(id, *v);
    }
    // Copies every value; an absent identifier leaves out untouched.
    void operator()(std::string_view id, TextList& out) {
        if (const auto* v = m.get(std::string(id))) out = *v;
    }
    // The one nested field: `live`'s chosen member, read from the same matches.
    void operator()(std::string_view, LiveCommands& out) {
        // Passes the same matches, so live's member is taken from m's chosen subcommand.
        auto r = LiveCommands::from_arg_matches(m);
        if (r)
            out = std::move(*r);
        else if (!err)
            err = std::move(r.error());
    }
};

// Builds the alternative of `Variant` whose NAME is `name`, if any.
template <class Result, class Variant, std::size_t... I>
std::optional<std::expected<Result, Error>> convert_named(const std::string& name, const ArgMatches& sub,
                                                          std::index_sequence<I...>) {
    std::optional<std::expected<Result, Error>> out;
    // Once out is set, later alternatives are skipped, so the first alternative whose NAME equals
    // name wins.
    auto try_one = [&]<class T>(std::in_place_type_t<T>) {
        if (out || T::NAME != name) return;
        T value{};
        FieldReader reader{sub, std::nullopt};
        // each_field hands the reader each field with its identifier; a single failed field makes
        // the whole alternative an error.
        T::each_field(value, reader);
        if (reader.err)
            out = std::unexpected(std::move(*reader.err));
        else
            out = Result{Variant(std::move(value))};
    };
    (try_one(std::in_place_type<std::variant_alternative_t<I, Variant>>), ...);
    // Empty only when no alternative's NAME matched; convert turns that into InvalidSubcommand.
    return out;
}

template <class Result>
std::expected<Result, Error> convert(const ArgMatches& m) {
    using Variant = typename Result::Value;
    // No chosen subcommand gives MissingSubcommand before any name lookup.
    if (!m.chosen) return std::unexpected(missing_subcommand());
    const auto& [name, sub] = *m.chosen;
    auto r = convert_named<Result, Variant>(name, *sub, std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (!r) return std::unexpected(invalid_subcommand(name));
    return std::move(*r);
}

// ---- diagnostic text form -------------------------------------------------

struct DebugWriter {
    std::string out;
    // Chooses " { " before the first field and ", " after it; debug_of closes the brace only if a
    // field was written.
    bool first = true;

    static std::string show(const std::string& v) { return quoted(v, Quoting::Basic); }
    static std::string show(const std::filesystem::path& v) { return quoted(v.string(), Quoting::Basic); }
    static std::string show(bool v) { return v ? "true" : "false"; }
    static std::string show(std::uint64_t v) { return std::to_string(v); }
    static std::string show(std::uint32_t v) { return std::to_string(v); }
    static std::string show(const LiveCommands& v) { return to_debug_string(v); }
    static std::string show(const TextList& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quoted(v[i], Quoting::Basic);
        return s + "]";
    }
    template <class T>
    static std::string show(const std::optional<T>& v) {
        // Optionals print as Some(...) or None around the inner value's own form.
        return v ? "Some(" + show(*v) + ")" : "None";
    }

    template <class T>
    void operator()(std::string_view id, const T& value) {
        out += first ? " { " : ", ";
        first = false;
        out += std::string(id) + ": " + show(value);
    }
};

template <class Value>
std::string debug_of(std::string_view variant, const Value& v) {
    DebugWriter w;
    w.out = std::string(variant);
    // Each field is appended as id: value, so an alternative Send with fields to and quiet yields
    // Send { to: …, quiet: false }. An alternative with no fields yields just its name.
    std::visit([&](const auto& alt) { std::decay_t<decltype(alt)>::each_field(alt, w); }, v);
    if (!w.first) w.out += " }";
    return w.out;
}

}  // namespace

// Returns the held alternative's NAME, the text convert matches subcommands against, not the
// variant_name table entry.
std::string_view LiveCommands::name() const {
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::NAME; }, value);
}

std::string_view Commands::name() const {
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::NAME; }, value);
}

// Folds over every alternative with ||, so once one NAME equals name the remaining comparisons are
// not evaluated.
bool Commands::has_subcommand(std::string_view name) {
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((found = found || std::variant_alternative_t<I, Value>::NAME == name), ...);
    }(std::make_index_sequence<std::variant_size_v<Value>>{});
    return found;
}

// Reads m.chosen at the level it is given, with the same rules and errors as the top-level
// conversion.
std::expected<LiveCommands, Error> LiveCommands::from_arg_matches(const ArgMatches& m) {
    return convert<LiveCommands>(m);
}

std::expected<Commands, Error> Commands::from_arg_matches(const ArgMatches& m) { return convert<Commands>(m); }

// Relies on COMMAND_VARIANTS following the variant's order; a reordered table would name the wrong
// variant.
std::string_view variant_name(const Commands& c) { return COMMAND_VARIANTS[c.value.index()]; }
std::string_view variant_name(const LiveCommands& c) { return LIVE_VARIANTS[c.value.index()]; }

std::string to_debug_string(const Commands& c) { return debug_of(variant_name(c), c.value); }
std::string to_debug_string(const LiveCommands& c) { return debug_of(variant_name(c), c.value); }

}  // namespace cli::commands
