// What a descriptor holds, inside the layer. A descriptor's dataHandle points
// to one DescriptorStorage: raw bytes for every type but typeAppleEvent, and an
// EventRecord for an Apple event. Each storage is one live AEDescriptors
// resource from MakeStorage until FreeStorage.
#pragma once

#include <Carbon/AppleEvents.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aeflat/EventRecord.h"

struct OpaqueAEDataStorageType {
  std::vector<uint8_t> bytes;
  std::optional<platform::ae::EventRecord> event;
};

namespace platform::ae {

AEDataStorage MakeStorage(std::span<const uint8_t> bytes);
AEDataStorage MakeEventStorage(EventRecord event);
void FreeStorage(AEDataStorage storage);

// The event a descriptor holds, or null when it is not a live Apple event.
const EventRecord* EventOf(const AEDesc* desc);
EventRecord* MutableEventOf(AEDesc* desc);

// Makes *result an Apple event descriptor holding the record.
void StoreEvent(EventRecord event, AppleEvent* result);

}  // namespace platform::ae
