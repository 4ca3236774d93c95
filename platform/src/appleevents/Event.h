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

namespace platform::ae {

// One parameter of an event: a copy of the descriptor that was put.
struct Parameter {
  AEKeyword keyword = 0;
  DescType type = typeNull;
  std::vector<uint8_t> bytes;
};

struct EventRecord {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  DescType addressType = typeNull;
  std::vector<uint8_t> address;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  AESendPriority priority = 0;
  AESendMode sendMode = 0;
  std::vector<Parameter> parameters;  // in the order they were first put

  const Parameter* Find(AEKeyword keyword) const;
};

}  // namespace platform::ae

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
