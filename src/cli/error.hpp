#pragma once
// Errors of parsing and converting a command line. Help and version displays
// travel the same road (as kinds of their own) so the caller has one place
// that prints and picks the exit status.

#include <string>

namespace cli::error {

enum class ErrorKind {
    InvalidValue,             // a value that does not convert, or an option without its value
    UnknownArgument,          // an undeclared option, flag or extra positional
    InvalidSubcommand,        // a command name that is not in the tree
    ArgumentConflict,         // two arguments that exclude each other
    MissingRequiredArgument,  // a required positional that was not given
    MissingSubcommand,        // a group that needs a member got none
    DisplayHelp,              // -h, --help or the help command: not a failure
    DisplayHelpOnMissingArgumentOrSubcommand,  // `zor` or `zor live` alone
    DisplayVersion,           // -V, --version: not a failure
};

struct Error {
    ErrorKind kind = ErrorKind::InvalidValue;
    std::string message;   // the bare text, e.g. "the subcommand 'x' wasn't recognized"
    std::string rendered;  // what the program prints (help, version, or "error: ..." with usage)

    // Help and version go to standard output with status 0; everything else
    // (including help shown for an empty line) is a usage error: stderr, status 2.
    bool use_stderr() const { return kind != ErrorKind::DisplayHelp && kind != ErrorKind::DisplayVersion; }
    int exit_code() const { return use_stderr() ? 2 : 0; }
};

}  // namespace cli::error
