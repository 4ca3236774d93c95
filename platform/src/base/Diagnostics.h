// The layer's side of the diagnostic handler (platform/Diagnostics.h).
#pragma once

#include <platform/Diagnostics.h>

#include <string_view>

namespace platform {

// Hands one line to the program's handler, if it installed one.
void Diagnose(int priority, std::string_view message);

}  // namespace platform
