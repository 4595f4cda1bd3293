/*
 * Finds the zandro executable in the binary directory and frames a message body under a header
 * that names its sender.
 */
#include "live/wrapper/zandro.hpp"

#include <fmt/format.h>

#include "common/core/kivery.hpp"

namespace fs = std::filesystem;

namespace live::wrapper::zandro {

std::expected<Zandro, ZandroError> Zandro::create() {
    fs::path exe = common::core::kivery::bin_dir() / ZANDRO_EXE;
    std::error_code ec;
    // A failed existence check (ec set) counts as absent and gives the same not-found error, which
    // names the path that was looked up.
    if (fs::exists(exe, ec)) return Zandro(exe);
    return std::unexpected(ZandroError{std::make_error_code(std::errc::no_such_file_or_directory),
                                       fmt::format("{} not found at {}", ZANDRO_EXE, exe.string())});
}

std::string frame_message(std::string_view sender, std::string_view body) {
    // For example, sender a and body hi give the header line, a newline, then hi; neither part is
    // escaped.
    return fmt::format("--- [INCOMING] message from {} ---\n{}", sender, body);
}

}  // namespace live::wrapper::zandro
