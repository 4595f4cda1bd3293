/*
 * Returns the build's VERSION value as a string view.
 */
#include "zor/build_info.hpp"

namespace zor::build_info {
std::string_view version() { return VERSION; }
}  // namespace zor::build_info
