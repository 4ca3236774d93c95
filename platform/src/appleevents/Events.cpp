// Apple events: building one for a target, and reading its parameters and
// attributes back.
#include <Carbon/AppleEvents.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "aeflat/FlatFormat.h"
#include "appleevents/Event.h"
#include "base/Fail.h"

using namespace platform::ae;

namespace {

// Return IDs are unique within this process and never 0 or -1, so that a
// receiver can tell them from "none" and from kAutoGenerateReturnID.
AEReturnID NextReturnID() {
  // The first ID is 1. Once the counter passes 32767 the cast yields negative IDs; 65535 becomes
  // -1 and the next step becomes 0, and the loop draws again for both. Relaxed order is enough,
  // since the atomic add alone gives two threads different values and no other data depends on it.
  static std::atomic<uint16_t> counter{0};
  while (true) {
    auto id = static_cast<AEReturnID>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
    if (id != 0 && id != kAutoGenerateReturnID) return id;
  }
}

// Copies the value's memory as it lies, in host byte order, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> BytesOf(T value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// The common form in which attributes and parameters reach CopyOut and DescOut. It holds its own
// copy of the bytes, so it stays valid if the event changes afterwards.
struct TypedBytes {
  DescType type;
  std::vector<uint8_t> bytes;
};

// Attributes are built from the record's fields, not searched for among the parameters, so a
// parameter put under one of these keywords does not show up here. An unknown keyword gives
// nullopt, which callers see as errAEDescNotFound.
std::optional<TypedBytes> Attribute(const EventRecord& event, AEKeyword keyword) {
  switch (keyword) {
    case keyEventClassAttr:
      return TypedBytes{typeType, BytesOf<uint32_t>(event.eventClass)};
    case keyEventIDAttr:
      return TypedBytes{typeType, BytesOf<uint32_t>(event.eventID)};
    case keyAddressAttr:
      return TypedBytes{event.addressType, event.address};
    case keyReturnIDAttr:
      return TypedBytes{typeSInt16, BytesOf<SInt16>(event.returnID)};
    case keyTransactionIDAttr:
      return TypedBytes{typeSInt32, BytesOf<SInt32>(event.transactionID)};
    case keyPlatformSendPriorityAttr:
      return TypedBytes{typeSInt32, BytesOf<SInt32>(event.priority)};
    case keyPlatformSendModeAttr:
      return TypedBytes{typeSInt32, BytesOf<SInt32>(event.sendMode)};
    default:
      return std::nullopt;
  }
}

std::optional<TypedBytes> ParameterOf(const EventRecord& event, AEKeyword keyword) {
  const Parameter* parameter = event.Find(keyword);
  if (parameter == nullptr) return std::nullopt;
  return TypedBytes{parameter->type, parameter->bytes};
}

// Nothing is ever converted: the caller must name the stored type exactly or pass typeWildCard.
// Asking for typeSInt32 when typeSInt16 is stored is a mismatch.
bool TypeFits(DescType actual, DescType desired) { return desired == typeWildCard || desired == actual; }

OSErr CopyOut(const std::optional<TypedBytes>& item, DescType desiredType, DescType* actualType, void* dataPtr,
              Size maximumSize, Size* actualSize) {
  if (!item) return errAEDescNotFound;
  if (!TypeFits(item->type, desiredType)) return errAECoercionFail;
  // A short buffer is not an error. With 10 bytes stored and maximumSize 4, 4 bytes are copied,
  // *actualSize becomes 10 and the result is noErr, so callers must compare the sizes to notice
  // truncation.
  size_t count = std::min(item->bytes.size(), static_cast<size_t>(maximumSize));
  // dataPtr may be null when maximumSize is 0, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (count > 0) std::memcpy(dataPtr, item->bytes.data(), count);
  if (actualType != nullptr) *actualType = item->type;
  if (actualSize != nullptr) *actualSize = static_cast<Size>(item->bytes.size());
  return noErr;
}

// When the item is absent or its type does not fit, *result is left as it was.
OSErr DescOut(const std::optional<TypedBytes>& item, DescType desiredType, AEDesc* result) {
  if (!item) return errAEDescNotFound;
  if (!TypeFits(item->type, desiredType)) return errAECoercionFail;
  return AECreateDesc(item->type, item->bytes.data(), static_cast<Size>(item->bytes.size()), result);
}

// Must run before CopyOut, where a negative size cast to size_t would become a huge limit. A null
// buffer with size 0 passes, which lets a caller ask for the type and size alone.
bool BadBuffer(void* dataPtr, Size maximumSize) { return maximumSize < 0 || (dataPtr == nullptr && maximumSize > 0); }

}  // namespace

OSErr AECreateAppleEvent(AEEventClass theAEEventClass, AEEventID theAEEventID, const AEAddressDesc* target,
                         AEReturnID returnID, AETransactionID transactionID, AppleEvent* result) {
  if (result == nullptr) return paramErr;
  // A failed creation leaves a null descriptor, so that a caller who goes on
  // regardless finds every later call on the event failing cleanly.
  AEInitializeDesc(result);
  if (target == nullptr) return paramErr;
  // The dataHandle check has to come before the next test, which reads through it.
  if (target->descriptorType == typeNull || target->dataHandle == nullptr) return errAENotAEDesc;
  if (target->descriptorType != typeApplSignature || target->dataHandle->bytes.size() != sizeof(OSType)) {
    return errAEWrongDataType;
  }
  // Priority and send mode are not set here; AESend writes them into the copy it sends.
  EventRecord event;
  event.eventClass = theAEEventClass;
  event.eventID = theAEEventID;
  event.addressType = target->descriptorType;
  event.address = target->dataHandle->bytes;
  // Only kAutoGenerateReturnID is replaced. Any other value, 0 included, is kept as given.
  event.returnID = returnID == kAutoGenerateReturnID ? NextReturnID() : returnID;
  event.transactionID = transactionID;
  StoreEvent(std::move(event), result);
  return noErr;
}

OSErr AEPutParamDesc(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, const AEDesc* theAEDesc) {
  if (theAppleEvent == nullptr || theAEDesc == nullptr) return paramErr;
  EventRecord* event = MutableEventOf(theAppleEvent);
  if (event == nullptr) return errAENotAEDesc;
  // Placed before any change to the event, so an injected failure leaves its parameters as they
  // were.
  if (platform::CallFails("AEPutParamDesc")) return memFullErr;
  // An Apple event descriptor keeps its content in the storage's event record and not in bytes, so
  // the copy below could not carry it.
  if (theAEDesc->descriptorType == typeAppleEvent) return errAEWrongDataType;
  const std::vector<uint8_t> empty;
  // A descriptor without storage counts as zero bytes: the parameter is still stored, with its
  // type and an empty value. The reference avoids copying the bytes before their size has been
  // checked.
  const std::vector<uint8_t>& bytes = theAEDesc->dataHandle != nullptr ? theAEDesc->dataHandle->bytes : empty;
  if (bytes.size() > kMaxParameterBytes) return errPlatformEventTooLarge;
  // Each keyword occurs at most once. Putting it again replaces type and bytes in place, keeps its
  // position, and works even when the event already holds kMaxParameters.
  auto existing = std::find_if(event->parameters.begin(), event->parameters.end(),
                               [&](const Parameter& parameter) { return parameter.keyword == theAEKeyword; });
  if (existing != event->parameters.end()) {
    existing->type = theAEDesc->descriptorType;
    existing->bytes = bytes;
    return noErr;
  }
  if (event->parameters.size() >= kMaxParameters) return errPlatformEventTooLarge;
  event->parameters.push_back(Parameter{theAEKeyword, theAEDesc->descriptorType, bytes});
  return noErr;
}

// Goes through a temporary descriptor so that the limits and checks of AEPutParamDesc apply here
// too. The event takes its own copy of the bytes, so the temporary is disposed of whether or not
// the put succeeded.
OSErr AEPutParamPtr(AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType typeCode, const void* dataPtr,
                    Size dataSize) {
  AEDesc desc{typeNull, nullptr};
  OSErr err = AECreateDesc(typeCode, dataPtr, dataSize, &desc);
  if (err != noErr) return err;
  err = AEPutParamDesc(theAppleEvent, theAEKeyword, &desc);
  AEDisposeDesc(&desc);
  return err;
}

OSErr AEGetParamDesc(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, AEDesc* result) {
  if (theAppleEvent == nullptr || result == nullptr) return paramErr;
  const EventRecord* event = EventOf(theAppleEvent);
  // Keeps two failures apart: errAENotAEDesc means the descriptor holds no event,
  // errAEDescNotFound that the event lacks this keyword.
  if (event == nullptr) return errAENotAEDesc;
  return DescOut(ParameterOf(*event, theAEKeyword), desiredType, result);
}

// To size a buffer first, call with a null dataPtr and maximumSize 0, read *actualSize, then call
// again with that much room.
OSErr AEGetParamPtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, DescType* actualType,
                    void* dataPtr, Size maximumSize, Size* actualSize) {
  if (theAppleEvent == nullptr || BadBuffer(dataPtr, maximumSize)) return paramErr;
  const EventRecord* event = EventOf(theAppleEvent);
  if (event == nullptr) return errAENotAEDesc;
  return CopyOut(ParameterOf(*event, theAEKeyword), desiredType, actualType, dataPtr, maximumSize, actualSize);
}

OSErr AEGetAttributeDesc(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                         AEDesc* result) {
  if (theAppleEvent == nullptr || result == nullptr) return paramErr;
  const EventRecord* event = EventOf(theAppleEvent);
  if (event == nullptr) return errAENotAEDesc;
  return DescOut(Attribute(*event, theAEKeyword), desiredType, result);
}

// Truncates and reports sizes as AEGetParamPtr does; typeCode receives the stored type and may be
// null.
OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize) {
  if (theAppleEvent == nullptr || BadBuffer(dataPtr, maximumSize)) return paramErr;
  const EventRecord* event = EventOf(theAppleEvent);
  if (event == nullptr) return errAENotAEDesc;
  return CopyOut(Attribute(*event, theAEKeyword), desiredType, typeCode, dataPtr, maximumSize, actualSize);
}
