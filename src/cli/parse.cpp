// Matching a command line against the tree.
//
// CLI11 splits and matches the tokens. Around it sit the few rules it does not
// have: help on an empty line, the `help` command, clean handling of unknown
// command names, trailing list values that may begin with "-", and strict
// decimal numbers (CLI11 would accept "0x10", "+5" and wrap "-1"). Values are
// therefore declared to CLI11 as plain text and converted here.

#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/parse.hpp"
#include "common/core/escape.hpp"

namespace cli::parse {

using cli::error::ErrorKind;
using cli::tree::ArgSpec;
using cli::tree::Presence;
using cli::tree::ValueType;
using cli::tree::command_tree;
using cli::tree::number_error;
using cli::tree::parse_u32;
using cli::tree::parse_u64;
using cli::tree::render_help;
using cli::tree::render_usage;

void render_error(Error& err, const CommandSpec& cmd, const std::string& path) {
    err.rendered = "error: " + err.message + "\n\n" + render_usage(cmd, path) + "\n\nFor more information, try '--help'.\n";
}

CommandSpec Cli::tree() { return command_tree(); }

std::expected<Cli, Error> Cli::from_arg_matches(const ArgMatches& m) {
    Cli out;
    if (m.chosen && Commands::has_subcommand(m.chosen->first)) {
        auto c = Commands::from_arg_matches(m);
        if (!c) return std::unexpected(std::move(c.error()));
        out.command = std::move(*c);
    }
    return out;
}

namespace {

using Options = std::map<const CLI::App*, std::map<std::string, CLI::Option*>>;

Error make_error(ErrorKind kind, std::string message, const CommandSpec& cmd, const std::string& path) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    render_error(e, cmd, path);
    return e;
}

Error display(ErrorKind kind, std::string text) {
    Error e;
    e.kind = kind;
    e.message = text;
    e.rendered = std::move(text);
    return e;
}

// An argument as an error shows it: escaped as refusals escape what they
// echo, so no escape sequence, bell or stray byte reaches the terminal raw.
std::string shown(std::string_view arg) { return common::core::escape::control_escape(arg); }

bool is_option_token(const std::string& tok) {
    // "-" alone and "-<digit>..." are values to CLI11 (no option of ours is a digit).
    return tok.size() > 1 && tok[0] == '-' && !(tok[1] >= '0' && tok[1] <= '9');
}

// ---- declaring the tree to CLI11 --------------------------------------------

void declare(CLI::App& app, const CommandSpec& spec, Options& opts) {
    auto& mine = opts[&app];
    for (const auto& a : spec.args) {
        CLI::Option* o = nullptr;
        if (a.positional) {
            o = app.add_option(a.id);
            if (a.presence == Presence::List)
                o->expected(CLI::detail::expected_max_vector_size);
            else
                o->expected(1);
        } else if (a.type == ValueType::Flag) {
            o = app.add_flag("--" + a.long_name());
        } else {
            std::string names = a.short_name ? std::string("-") + a.short_name + ",--" + a.long_name()
                                             : "--" + a.long_name();
            o = app.add_option(names)->expected(1);
        }
        mine[a.id] = o;
    }
    for (const auto& sub : spec.subcommands) {
        CLI::App* s = app.add_subcommand(sub.name, sub.about);
        if (!sub.alias.empty()) s->alias(sub.alias);
        // At most one command per level, so a positional that spells a command
        // name (`zor send a list`) stays a value of the command before it.
        s->require_subcommand(0, 1);
        declare(*s, sub, opts);
    }
}

// ---- the rules CLI11 lacks ----------------------------------------------------

// Scans the tokens of a command that has no members. Marks where a trailing
// list begins, so CLI11 takes every later token as one of its values (a "--"
// goes before the list's first value), and rejects a value given to a flag
// (CLI11 would read `--fix=false` as the flag set).
std::optional<Error> scan_leaf(const CommandSpec& cmd, const std::string& path, std::vector<std::string>& args,
                               std::size_t from) {
    std::optional<std::size_t> trailing_at;
    std::size_t index = 0;
    for (const auto& a : cmd.args) {
        if (!a.positional) continue;
        if (a.trailing) trailing_at = index;
        ++index;
    }
    std::size_t seen = 0;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& tok = args[i];
        if (tok == "--") return std::nullopt;
        if (is_option_token(tok)) {
            const ArgSpec* opt = nullptr;
            const bool is_long = tok.rfind("--", 0) == 0;
            const std::size_t eq = tok.find('=');
            const std::string name = is_long ? tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2) : "";
            for (const auto& a : cmd.args) {
                if (a.positional) continue;
                if (is_long ? a.long_name() == name : (tok.size() == 2 && a.short_name == tok[1])) opt = &a;
            }
            if (opt && !opt->takes_value() && eq != std::string::npos)
                return make_error(ErrorKind::UnknownArgument,
                                  "unexpected value '" + shown(tok.substr(eq + 1)) + "' for '" +
                                      shown(tok.substr(0, eq)) + "' found; no more were expected",
                                  cmd, path);
            if (opt && opt->takes_value() && eq == std::string::npos) ++i;
            continue;
        }
        if (trailing_at && seen == *trailing_at) {
            // The list's first value must not look like an option ("-5").
            if (tok.size() > 1 && tok[0] == '-')
                return make_error(ErrorKind::UnknownArgument, "unexpected argument '" + shown(tok) + "' found", cmd, path);
            args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
            return std::nullopt;
        }
        ++seen;
    }
    return std::nullopt;
}

// `zor help [COMMAND]...`: the help of the named command.
Error help_command(const CommandSpec& at, const std::string& path, const std::vector<std::string>& names) {
    const CommandSpec* cur = &at;
    std::string cur_path = path;
    for (const auto& n : names) {
        const CommandSpec* next = cur->find(n);
        if (!next) return make_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown(n) + "'", *cur, cur_path);
        cur = next;
        cur_path += " " + cur->name;
    }
    return display(ErrorKind::DisplayHelp, render_help(*cur, cur_path));
}

// Walks the command names of the line; handles `help` and unknown names, then
// scans the chosen command's own tokens. Returns an error (or a help display) to stop early.
std::optional<Error> prescan(const CommandSpec& spec, const std::string& path, std::vector<std::string>& args,
                             std::size_t from) {
    bool asked_info = false;  // -h/-V before the command: let CLI11 show it
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& tok = args[i];
        if (tok == "--") return std::nullopt;
        if (is_option_token(tok)) {
            asked_info = asked_info || tok == "-h" || tok == "--help" || tok == "-V" || tok == "--version";
            continue;  // groups declare no options that take values
        }
        if (tok == "help") return help_command(spec, path, {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()});
        const CommandSpec* sub = spec.find(tok);
        if (!sub) {
            if (asked_info) return std::nullopt;
            return make_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown(tok) + "'", spec, path);
        }
        if (!sub->subcommands.empty()) return prescan(*sub, path + " " + sub->name, args, i + 1);
        return scan_leaf(*sub, path + " " + sub->name, args, i + 1);
    }
    return std::nullopt;
}

// The tree with only the command the line names (and the groups above it):
// declaring every command to CLI11 costs more than most runs do. A line that
// names no known command keeps the whole tree, for its help and its errors.
CommandSpec only_named(const CommandSpec& spec, const std::vector<std::string>& args, std::size_t from = 0) {
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& tok = args[i];
        if (tok == "--") break;
        if (is_option_token(tok)) continue;
        const CommandSpec* sub = spec.find(tok);
        if (!sub) break;
        CommandSpec pruned = spec;
        pruned.subcommands = {sub->subcommands.empty() ? *sub : only_named(*sub, args, i + 1)};
        return pruned;
    }
    return spec;
}

// ---- from CLI11's result to ArgMatches ------------------------------------------

std::string arg_label(const ArgSpec& a) {
    if (a.positional) return "<" + a.value_name() + ">";
    return "--" + a.long_name() + (a.takes_value() ? " <" + a.value_name() + ">" : "");
}

std::expected<ArgMatches, Error> extract(const CLI::App& app, const CommandSpec& spec, const std::string& path,
                                         const Options& opts) {
    ArgMatches m;
    const auto& mine = opts.at(&app);
    std::vector<std::string> missing;
    for (const auto& a : spec.args) {
        const CLI::Option* o = mine.at(a.id);
        if (a.type == ValueType::Flag) {
            m.values[a.id] = {o->count() > 0 ? "true" : "false"};
            continue;
        }
        std::vector<std::string> vals;
        if (o->count() > 0)
            vals = o->results();
        else if (a.presence == Presence::Default)
            vals = {a.default_value};
        for (const auto& v : vals) {
            const bool ok = a.type == ValueType::U64   ? parse_u64(v).has_value()
                            : a.type == ValueType::U32 ? parse_u32(v).has_value()
                                                       : true;
            if (!ok)
                return std::unexpected(make_error(ErrorKind::InvalidValue,
                                                  fmt::format("invalid value '{}' for '{}': {}", shown(v), arg_label(a),
                                                              number_error(v, a.type)),
                                                  spec, path));
        }
        if (!vals.empty())
            m.values[a.id] = std::move(vals);
        else if (a.presence == Presence::Required)
            missing.push_back(arg_label(a));
    }
    for (const auto& a : spec.args) {
        if (a.conflicts_with.empty()) continue;
        const ArgSpec* other = spec.arg(a.conflicts_with);
        if (m.values[a.id] == std::vector<std::string>{"true"} &&
            m.values[a.conflicts_with] == std::vector<std::string>{"true"})
            return std::unexpected(make_error(ErrorKind::ArgumentConflict,
                                              fmt::format("the argument '{}' cannot be used with '{}'", arg_label(a),
                                                          arg_label(*other)),
                                              spec, path));
    }
    if (!missing.empty()) {
        std::string msg = "the following required arguments were not provided:";
        for (const auto& l : missing) msg += "\n  " + l;
        return std::unexpected(make_error(ErrorKind::MissingRequiredArgument, msg, spec, path));
    }
    auto chosen = app.get_subcommands();
    if (!chosen.empty()) {
        const CLI::App* sub_app = chosen.front();
        const CommandSpec* sub = spec.find(sub_app->get_name());
        auto sm = extract(*sub_app, *sub, path + " " + sub->name, opts);
        if (!sm) return sm;
        m.choose(sub->name, std::move(*sm));
    } else if (spec.subcommand_required && spec.help_on_empty) {
        return std::unexpected(
            display(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, render_help(spec, path)));
    }
    return m;
}

// The deepest command the line reached, for help and error usage.
std::pair<const CommandSpec*, std::string> reached(const CLI::App& app, const CommandSpec& top) {
    const CLI::App* a = &app;
    const CommandSpec* s = &top;
    std::string path = top.name;
    for (;;) {
        auto subs = a->get_subcommands();
        if (subs.empty()) break;
        const CommandSpec* next = s->find(subs.front()->get_name());
        if (!next) break;
        a = subs.front();
        s = next;
        path += " " + s->name;
    }
    return {s, path};
}

// CLI11's texts for an option without its value or given twice name the
// option but read poorly; say it plainly when the option is one of ours.
std::string mismatch_text(const std::string& what, const CommandSpec& spec) {
    for (const auto& a : spec.args) {
        if (a.positional) continue;
        const std::string label = arg_label(a);
        if (what.find("--" + a.long_name() + ":") == std::string::npos) continue;
        if (what.find("At Most") != std::string::npos || what.find("only 1 allowed") != std::string::npos)
            return "the argument '" + label + "' cannot be used multiple times";
        return "a value is required for '" + label + "' but none was supplied";
    }
    return what;
}

ErrorKind kind_of(const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) return ErrorKind::UnknownArgument;
    if (dynamic_cast<const CLI::ExcludesError*>(&e)) return ErrorKind::ArgumentConflict;
    if (dynamic_cast<const CLI::RequiredError*>(&e)) return ErrorKind::MissingRequiredArgument;
    return ErrorKind::InvalidValue;  // ArgumentMismatch: an option without its value, or given twice
}

}  // namespace

std::expected<Cli, Error> Cli::try_parse_from(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // The version alone needs no tree at all.
    if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version"))
        return std::unexpected(display(ErrorKind::DisplayVersion, cli::tree::version_line() + "\n"));
    const CommandSpec whole = tree();
    if (args.empty() && whole.help_on_empty)
        return std::unexpected(
            display(ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, render_help(whole, whole.name)));
    if (auto stop = prescan(whole, whole.name, args, 0)) return std::unexpected(std::move(*stop));
    const CommandSpec top = only_named(whole, args);

    CLI::App app(top.about, top.name);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", cli::tree::version_line());
    app.require_subcommand(0, 1);
    Options opts;
    declare(app, top, opts);

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        auto [spec, path] = reached(app, top);
        return std::unexpected(display(ErrorKind::DisplayHelp, render_help(*spec, path)));
    } catch (const CLI::CallForVersion& v) {
        return std::unexpected(display(ErrorKind::DisplayVersion, std::string(v.what()) + "\n"));
    } catch (const CLI::ParseError& e) {
        auto [spec, path] = reached(app, top);
        const bool mismatch = dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr;
        return std::unexpected(
            make_error(kind_of(e), shown(mismatch ? mismatch_text(e.what(), *spec) : std::string(e.what())), *spec,
                       path));
    }

    auto m = extract(app, top, top.name, opts);
    if (!m) return std::unexpected(std::move(m.error()));
    auto cli = from_arg_matches(*m);
    if (!cli) {
        Error e = std::move(cli.error());
        render_error(e, whole, whole.name);
        return std::unexpected(std::move(e));
    }
    return cli;
}

}  // namespace cli::parse
