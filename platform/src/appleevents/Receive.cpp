// PlatformReceiveEvent: what a registered process reads from its event
// descriptor, turned into Apple events. The process layer below moves the
// packets; the events are made here.
#include <Carbon/AppleEvents.h>
#include <Carbon/Processes.h>

#include <cstring>
#include <optional>
#include <vector>

#include "aeflat/FlatFormat.h"
#include "appleevents/Event.h"
#include "process/Delivery.h"
#include "process/Registration.h"

using namespace platform;

namespace {

// What one delivered packet is: a front request, an event (stored in *event),
// or nothing usable.
PlatformReceivedKind Interpret(const std::vector<uint8_t>& packet, AppleEvent* event) {
  if (packet.size() == sizeof process::kFrontRequest &&
      std::memcmp(packet.data(), process::kFrontRequest, sizeof process::kFrontRequest) == 0) {
    return kPlatformReceivedFrontRequest;
  }
  if (std::optional<ae::EventRecord> record = ae::DecodeEvent(packet)) {
    ae::StoreEvent(std::move(*record), event);
    return kPlatformReceivedEvent;
  }
  return kPlatformReceivedNothing;
}

}  // namespace

OSErr PlatformReceiveEvent(int eventFd, PlatformReceivedKind* kind, AppleEvent* event) {
  if (kind == nullptr || event == nullptr) return paramErr;
  // What waited inside the registration comes first, one packet per call.
  while (true) {
    std::optional<std::vector<uint8_t>> packet;
    if (OSErr err = process::TakeWaitingPacket(eventFd, &packet); err != noErr) return err;
    if (!packet) break;
    if ((*kind = Interpret(*packet, event)) != kPlatformReceivedNothing) return noErr;
  }
  // Dropped deliveries are skipped, a bounded number per call so that a
  // flood cannot hold the caller here; the descriptor stays readable for the rest.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::optional<std::vector<uint8_t>> packet = process::AcceptPacket(eventFd);
    if (!packet) break;
    if ((*kind = Interpret(*packet, event)) != kPlatformReceivedNothing) return noErr;
  }
  *kind = kPlatformReceivedNothing;
  return noErr;
}
