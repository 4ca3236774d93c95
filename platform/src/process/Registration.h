// This process's registrations as a receiver, for the Apple event layer
// above, which turns what they receive into events.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::process {

// Takes the oldest packet that waited inside the registration of eventFd (the
// launch event, then the deliveries queued while the process was launching)
// into *packet, or leaves *packet empty when none is left. paramErr when
// eventFd is not one of this process's registrations.
OSErr TakeWaitingPacket(int eventFd, std::optional<std::vector<uint8_t>>* packet);

}  // namespace platform::process
