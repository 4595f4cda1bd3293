/*
 * Exposes the compile-time VERSION constant through a function returning it.
 */
#include "cli/build_info.hpp"

namespace cli::build_info {
std::string_view version() { return VERSION; }
}  // namespace cli::build_info
