#pragma once
// The declared command tree: every command with its arguments, texts and
// settings. It is plain data; the parser layer declares it to CLI11, the help
// renderer prints it, and the conversion reads matches by its identifiers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::tree {

enum class ValueType { Text, U64, U32, Path, Flag };
enum class Presence { Required, Optional, Default, List, Flag };

struct ArgSpec {
    std::string id;           // field name; also the key in ArgMatches
    bool positional = false;  // else a long option (or flag)
    ValueType type = ValueType::Text;
    Presence presence = Presence::Required;
    std::string default_value;  // text form, converted like a given value
    std::string help;
    bool trailing = false;       // a list that swallows every later argument
    std::string conflicts_with;  // identifier of an excluded argument
    char short_name = 0;

    std::string value_name() const;  // "SESSION_ID"
    std::string long_name() const;   // "session-id" (without the dashes)
    bool takes_value() const { return type != ValueType::Flag; }
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::string version;  // only the top command has one
    std::string alias;    // hidden alias, accepted but never shown
    bool hidden = false;
    bool subcommand_required = false;
    bool help_on_empty = false;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;

    // By primary name or hidden alias.
    const CommandSpec* find(std::string_view name_or_alias) const;
    const ArgSpec* arg(std::string_view id) const;
};

// The whole tree, built afresh on every call.
CommandSpec command_tree();

// "zor <version>", as `zor --version` prints it (without a line break).
std::string version_line();

// Help of `cmd`; `path` is the command's full name ("zor live start").
std::string render_help(const CommandSpec& cmd, const std::string& path);
// One "Usage: ..." line of `cmd`.
std::string render_usage(const CommandSpec& cmd, const std::string& path);

// Strict decimal conversion: digits only, in range. Empty on anything else
// (signs, spaces, hex prefixes, overflow).
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Why a value failed to convert, in the parser's error wording.
std::string number_error(std::string_view text, ValueType type);

}  // namespace cli::tree
