#pragma once
#include <string_view>

namespace cli::build_info {
// The tool's version, as `zor --version` prints it.
inline constexpr std::string_view VERSION = ZOR_VERSION;
std::string_view version();
}  // namespace cli::build_info
