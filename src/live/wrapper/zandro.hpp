#pragma once
// Handle on the terminal multiplexer `zandro`, expected in the home tree's
// bin directory, and the frame in which it is handed an incoming message.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace live::wrapper::zandro {

// The executable's file name (no ".exe" on Unix).
inline constexpr std::string_view ZANDRO_EXE = "zandro";

struct ZandroError {
    std::error_code kind;  // std::errc::no_such_file_or_directory when missing
    std::string message;   // "zandro not found at <path>"
};

class Zandro {
public:
    // <home>/bin/zandro (creating bin/ when missing) when it exists; a handle
    // therefore always names an executable that existed when it was made.
    static std::expected<Zandro, ZandroError> create();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit Zandro(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// "--- [INCOMING] message from <sender> ---\n<body>", the body unchanged.
std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace live::wrapper::zandro
