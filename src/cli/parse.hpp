#pragma once
// The whole command line of zor: declaring the tree, matching an argument list
// against it (CLI11 does the matching) and turning the match into a value.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/error.hpp"
#include "cli/matches.hpp"
#include "cli/tree.hpp"

namespace cli::parse {

using cli::commands::Commands;
using cli::error::Error;
using cli::matches::ArgMatches;
using cli::tree::CommandSpec;

struct Cli {
    // Empty when the line named no command (nothing to dispatch).
    std::optional<Commands> command;

    // The command tree, built afresh on every call. (The tree builder of the
    // command line; `command` above is taken by the field.)
    static CommandSpec tree();

    // args[0] is the program name and is not matched. Help, version and every
    // parse or conversion failure come back as an Error with `rendered` set.
    static std::expected<Cli, Error> try_parse_from(const std::vector<std::string>& args);

    // `command` is set when `m` chose one of the 29 commands; a conversion error
    // passes through (message only; try_parse_from renders it).
    static std::expected<Cli, Error> from_arg_matches(const ArgMatches& m);
};

// Fills err.rendered as "error: <message>", the usage line and a pointer to --help.
void render_error(Error& err, const CommandSpec& cmd, const std::string& path);

}  // namespace cli::parse
