// Descriptors: creation, copies, data access, disposal and conversion.
#include <Carbon/AppleEvents.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "aeflat/FlatFormat.h"
#include "appleevents/Event.h"
#include "base/Fail.h"
#include "base/Live.h"

namespace platform::ae {

// Copies the bytes, so the caller's buffer may go once this returns. The storage belongs to the
// caller from release() on and has to end in FreeStorage, which takes back the live count added
// here. An empty span still gives non-null storage: that is how a typed descriptor with no data
// differs from a null one.
AEDataStorage MakeStorage(std::span<const uint8_t> bytes) {
  auto storage = std::make_unique<OpaqueAEDataStorageType>();
  storage->bytes.assign(bytes.begin(), bytes.end());
  Live::Add(LiveKind::AEDescriptors);
  return storage.release();
}

// Setting the event member is what marks the storage as an event: EventOf, DataOf and
// AEGetDescDataSize test it, and bytes stays empty.
AEDataStorage MakeEventStorage(EventRecord event) {
  auto storage = std::make_unique<OpaqueAEDataStorageType>();
  storage->event = std::move(event);
  Live::Add(LiveKind::AEDescriptors);
  return storage.release();
}

// Null returns before the count is touched, because null descriptors never added to it.
void FreeStorage(AEDataStorage storage) {
  if (storage == nullptr) return;
  std::unique_ptr<OpaqueAEDataStorageType> owned(storage);
  Live::Remove(LiveKind::AEDescriptors);
}

// Both the type and the stored event must agree. A typeAppParameters descriptor gives null here,
// since it holds only flat bytes until AECoerceDesc decodes them. The pointer leads into the
// storage and is dead once the descriptor is disposed.
const EventRecord* EventOf(const AEDesc* desc) {
  if (desc == nullptr || desc->descriptorType != typeAppleEvent || desc->dataHandle == nullptr ||
      !desc->dataHandle->event) {
    return nullptr;
  }
  return &*desc->dataHandle->event;
}

// Shares EventOf's checks. Casting const away is sound because the caller handed in a descriptor
// it may change and the stored event is not itself const.
EventRecord* MutableEventOf(AEDesc* desc) { return const_cast<EventRecord*>(EventOf(desc)); }

// Overwrites both fields without freeing what result held, so pass a descriptor that owns nothing.
void StoreEvent(EventRecord event, AppleEvent* result) {
  result->descriptorType = typeAppleEvent;
  result->dataHandle = MakeEventStorage(std::move(event));
}

namespace {

// The bytes a descriptor's data stands for: its own bytes, or an event's flat
// form. Nothing for a null descriptor or an event beyond the flat limits.
std::optional<std::vector<uint8_t>> DataOf(const AEDesc* desc) {
  if (desc == nullptr || desc->dataHandle == nullptr) return std::nullopt;
  // Encoded anew at each call, so the bytes follow changes made to the event through
  // MutableEventOf.
  if (desc->dataHandle->event) return EncodeEvent(*desc->dataHandle->event);
  return desc->dataHandle->bytes;
}

}  // namespace
}  // namespace platform::ae

using namespace platform::ae;

void AEInitializeDesc(AEDesc* desc) {
  if (desc == nullptr) return;
  desc->descriptorType = typeNull;
  desc->dataHandle = nullptr;
}

OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result) {
  // A null dataPtr is accepted with size 0 and gives a typed descriptor holding zero bytes.
  if (result == nullptr || dataSize < 0 || (dataPtr == nullptr && dataSize > 0)) return paramErr;
  if (platform::CallFails("AECreateDesc")) return memFullErr;
  // An event is only made by AECreateAppleEvent or by decoding launch parameters.
  if (typeCode == typeAppleEvent) return errAEWrongDataType;
  // Any data passed along with typeNull is dropped: a null descriptor has no storage and does not
  // count as live.
  if (typeCode == typeNull) {
    AEInitializeDesc(result);
    return noErr;
  }
  const auto* bytes = static_cast<const uint8_t*>(dataPtr);
  result->dataHandle = MakeStorage(std::span<const uint8_t>(bytes, static_cast<size_t>(dataSize)));
  result->descriptorType = typeCode;
  return noErr;
}

// Resetting to null after the release makes a second dispose of the same descriptor harmless.
// Copies of the struct share the storage and are left dangling, so dispose only one of them.
OSErr AEDisposeDesc(AEDesc* theAEDesc) {
  if (theAEDesc == nullptr) return noErr;
  FreeStorage(theAEDesc->dataHandle);
  AEInitializeDesc(theAEDesc);
  return noErr;
}

// An event has no stored byte size, so it is encoded just to be measured: with an empty address
// and one 4-byte parameter, 12 + 32 + 12 + 4 = 60 bytes. An event beyond the flat limits gives 0
// here, while AEGetDescData reports errPlatformEventTooLarge for it.
Size AEGetDescDataSize(const AEDesc* theAEDesc) {
  if (theAEDesc == nullptr || theAEDesc->dataHandle == nullptr) return 0;
  if (theAEDesc->dataHandle->event) {
    std::optional<std::vector<uint8_t>> flat = EncodeEvent(*theAEDesc->dataHandle->event);
    return flat ? static_cast<Size>(flat->size()) : 0;
  }
  return static_cast<Size>(theAEDesc->dataHandle->bytes.size());
}

OSErr AEGetDescData(const AEDesc* theAEDesc, void* dataPtr, Size maximumSize) {
  if (theAEDesc == nullptr || maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0)) return paramErr;
  if (theAEDesc->dataHandle == nullptr) return errAENotAEDesc;
  if (platform::CallFails("AEGetDescData")) return errAENotAEDesc;
  std::optional<std::vector<uint8_t>> data = DataOf(theAEDesc);
  if (!data) return errPlatformEventTooLarge;
  // A short buffer is no error: 10 bytes read with maximumSize 4 copy the first 4 and return
  // noErr. Callers that need everything compare with AEGetDescDataSize first.
  size_t count = std::min(data->size(), static_cast<size_t>(maximumSize));
  if (count > 0) std::memcpy(dataPtr, data->data(), count);
  return noErr;
}

// Makes a deep copy, so each of the two descriptors is disposed on its own. An event is copied as
// a record, not through its flat form, so the flat limits do not apply.
OSErr AEDuplicateDesc(const AEDesc* theAEDesc, AEDesc* result) {
  if (theAEDesc == nullptr || result == nullptr) return paramErr;
  if (theAEDesc->dataHandle == nullptr) {
    result->descriptorType = theAEDesc->descriptorType;
    result->dataHandle = nullptr;
    return noErr;
  }
  const OpaqueAEDataStorageType& source = *theAEDesc->dataHandle;
  result->dataHandle = source.event ? MakeEventStorage(*source.event) : MakeStorage(source.bytes);
  result->descriptorType = theAEDesc->descriptorType;
  return noErr;
}

// Besides plain duplication, just two conversions exist: an event to its flat bytes and those
// bytes back to an event. Everything else fails with errAECoercionFail, and result is written only
// on success.
OSErr AECoerceDesc(const AEDesc* theAEDesc, DescType toType, AEDesc* result) {
  if (theAEDesc == nullptr || result == nullptr) return paramErr;
  if (platform::CallFails("AECoerceDesc")) return errAECoercionFail;
  if (toType == theAEDesc->descriptorType || toType == typeWildCard) return AEDuplicateDesc(theAEDesc, result);
  if (const EventRecord* event = EventOf(theAEDesc); event != nullptr && toType == typeAppParameters) {
    std::optional<std::vector<uint8_t>> flat = EncodeEvent(*event);
    if (!flat) return errPlatformEventTooLarge;
    result->dataHandle = MakeStorage(*flat);
    result->descriptorType = typeAppParameters;
    return noErr;
  }
  if (theAEDesc->descriptorType == typeAppParameters && theAEDesc->dataHandle != nullptr && toType == typeAppleEvent) {
    // The bytes may have come from any caller of AECreateDesc, so they must decode as exactly one
    // valid event, with nothing left over.
    std::optional<EventRecord> event = DecodeEvent(theAEDesc->dataHandle->bytes);
    if (!event) return errAECoercionFail;
    StoreEvent(std::move(*event), result);
    return noErr;
  }
  return errAECoercionFail;
}

// Works on events only and counts parameters from 1 in the order they were first put: index 1
// reads parameters[0].
OSErr AEGetNthDesc(const AEDescList* theAEDescList, long index, DescType desiredType, AEKeyword* theAEKeyword,
                   AEDesc* result) {
  if (theAEDescList == nullptr || result == nullptr) return paramErr;
  const EventRecord* event = EventOf(theAEDescList);
  if (event == nullptr) return errAEWrongDataType;
  if (index < 1 || index > static_cast<long>(event->parameters.size())) return errAEDescNotFound;
  const Parameter& parameter = event->parameters[static_cast<size_t>(index - 1)];
  // No conversion is tried: the caller names the parameter's exact type or typeWildCard.
  if (desiredType != typeWildCard && desiredType != parameter.type) return errAECoercionFail;
  // Going through AECreateDesc gives the caller its own copy and turns a typeNull parameter into a
  // proper null descriptor. The keyword is handed out only when that worked.
  OSErr err = AECreateDesc(parameter.type, parameter.bytes.data(), static_cast<Size>(parameter.bytes.size()), result);
  if (err == noErr && theAEKeyword != nullptr) *theAEKeyword = parameter.keyword;
  return err;
}

// Counts parameters alone; attributes such as the class or return ID are not included. The result
// is the highest index that AEGetNthDesc accepts.
OSErr AECountItems(const AEDescList* theAEDescList, long* theCount) {
  if (theAEDescList == nullptr || theCount == nullptr) return paramErr;
  const EventRecord* event = EventOf(theAEDescList);
  if (event == nullptr) return errAEWrongDataType;
  *theCount = static_cast<long>(event->parameters.size());
  return noErr;
}
