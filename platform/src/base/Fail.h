// Named-call failure injection. Inert unless a test or PLATFORM_FAIL asks for
// it; the normal path costs one relaxed atomic load.
#pragma once

namespace platform {

// True when the platform call of that name is to fail now.
bool CallFails(const char* callName);

}  // namespace platform
