#include "live/wrapper/arms.hpp"

namespace live::wrapper::arms {

// Not built yet: no message is claimed, so every one reaches the resume run.
bool handle_fire_echo_commune_arm(FireDispatcher&, std::string_view) { return false; }

FileDropOutcome handle_file_drop_arm(FileDropDispatcher&, std::string_view) { return FileDropOutcome::Miss; }

}  // namespace live::wrapper::arms
