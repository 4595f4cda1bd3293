#pragma once
#include <string_view>

#include "common/core/version.hpp"

namespace cli::build_info {
// The tool's version, as `zor --version` prints it.
inline constexpr std::string_view VERSION = common::core::version::BUILD_VERSION;
std::string_view version();
}  // namespace cli::build_info
