// How a launched process gets its launch event: LaunchApplication puts the
// event's flat form in a sealed memory file that the new process inherits, and
// names its descriptor in the environment variable below.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::process {

inline constexpr const char* kLaunchEventVariable = "PLATFORM_LAUNCH_EVENT_FD";

// Reads the launch event handed to this process, once: closes the descriptor
// and removes the variable so that the process's own children do not see it.
// Nothing when this process was not given one.
std::optional<std::vector<uint8_t>> TakeLaunchEvent();

}  // namespace platform::process
