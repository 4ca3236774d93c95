// The flat Apple Event format, decoded as a receiver decodes launch parameters
// and delivered packets: directly, and through AECoerceDesc from 'appa' to an
// event and back. A flat event that decodes must encode back to the same
// bytes, the public calls must agree with the decoder, and nothing the calls
// create may stay alive.
#include <Carbon/AppleEvents.h>

#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "aeflat/FlatFormat.h"

namespace {

namespace ae = platform::ae;

// Reads every parameter and attribute of a decoded event through the public
// calls and compares them with what the decoder produced.
void CompareWithRecord(const AppleEvent& event, const ae::EventRecord& record) {
  long count = -1;
  FUZZ_CHECK(AECountItems(&event, &count) == noErr);
  FUZZ_CHECK(count == static_cast<long>(record.parameters.size()));
  for (long index = 1; index <= count; ++index) {
    const ae::Parameter& expected = record.parameters[static_cast<size_t>(index - 1)];
    AEKeyword keyword = 0;
    AEDesc item;
    AEInitializeDesc(&item);
    FUZZ_CHECK(AEGetNthDesc(&event, index, typeWildCard, &keyword, &item) == noErr);
    FUZZ_CHECK(keyword == expected.keyword && item.descriptorType == expected.type);
    // A 'null' parameter reads back as a null descriptor, which has no data.
    std::vector<uint8_t> bytes(static_cast<size_t>(AEGetDescDataSize(&item)));
    if (item.descriptorType != typeNull) {
      FUZZ_CHECK(AEGetDescData(&item, bytes.data(), static_cast<Size>(bytes.size())) == noErr);
    }
    FUZZ_CHECK(bytes == expected.bytes);
    AEDisposeDesc(&item);

    // By keyword, as a receiver reads it: each keyword appears once, so the
    // first match is this parameter.
    DescType actualType = 0;
    Size actualSize = -1;
    FUZZ_CHECK(AEGetParamPtr(&event, expected.keyword, typeWildCard, &actualType, nullptr, 0, &actualSize) == noErr);
    FUZZ_CHECK(actualType == expected.type && actualSize == static_cast<Size>(expected.bytes.size()));
  }
  AEDesc past;
  AEInitializeDesc(&past);
  FUZZ_CHECK(AEGetNthDesc(&event, count + 1, typeWildCard, nullptr, &past) == errAEDescNotFound);

  DescType type = 0;
  Size size = 0;
  FourCharCode code = 0;
  FUZZ_CHECK(AEGetAttributePtr(&event, keyEventClassAttr, typeWildCard, &type, &code, sizeof code, &size) == noErr);
  FUZZ_CHECK(type == typeType && code == record.eventClass);
  FUZZ_CHECK(AEGetAttributePtr(&event, keyEventIDAttr, typeType, &type, &code, sizeof code, &size) == noErr);
  FUZZ_CHECK(code == record.eventID);
  SInt16 returnID = 0;
  FUZZ_CHECK(AEGetAttributePtr(&event, keyReturnIDAttr, typeSInt16, &type, &returnID, sizeof returnID, &size) == noErr);
  FUZZ_CHECK(returnID == record.returnID);
  AEDesc address;
  AEInitializeDesc(&address);
  FUZZ_CHECK(AEGetAttributeDesc(&event, keyAddressAttr, typeWildCard, &address) == noErr);
  FUZZ_CHECK(address.descriptorType == record.addressType);
  FUZZ_CHECK(AEGetDescDataSize(&address) == static_cast<Size>(record.address.size()));
  AEDisposeDesc(&address);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::MakeSandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LiveCounts live;
  std::span<const uint8_t> bytes(data, size);

  // The decoder itself.
  std::optional<ae::EventRecord> record = ae::DecodeEvent(bytes);
  if (size >= ae::kFlatHeaderBytes) {
    std::optional<size_t> announced = ae::FlatLengthFromHeader(bytes.first<ae::kFlatHeaderBytes>());
    if (record) FUZZ_CHECK(announced && *announced == size);
  }
  if (record) {
    std::optional<std::vector<uint8_t>> again = ae::EncodeEvent(*record);
    FUZZ_CHECK(again && again->size() == size && std::memcmp(again->data(), data, size) == 0);
  }

  // The same bytes as launch parameters, through the public calls.
  AEDesc parameters;
  AEInitializeDesc(&parameters);
  FUZZ_CHECK(AECreateDesc(typeAppParameters, size == 0 ? nullptr : data, static_cast<Size>(size), &parameters) ==
             noErr);
  AppleEvent event;
  AEInitializeDesc(&event);
  OSErr coerced = AECoerceDesc(&parameters, typeAppleEvent, &event);
  FUZZ_CHECK((coerced == noErr) == record.has_value());
  if (coerced != noErr) {
    FUZZ_CHECK(coerced == errAECoercionFail);
    FUZZ_CHECK(event.dataHandle == nullptr);
  } else {
    CompareWithRecord(event, *record);
    AEDesc flat;
    AEInitializeDesc(&flat);
    FUZZ_CHECK(AECoerceDesc(&event, typeAppParameters, &flat) == noErr);
    FUZZ_CHECK(AEGetDescDataSize(&flat) == static_cast<Size>(size));
    std::vector<uint8_t> out(size);
    FUZZ_CHECK(AEGetDescData(&flat, out.data(), static_cast<Size>(size)) == noErr);
    FUZZ_CHECK(std::memcmp(out.data(), data, size) == 0);
    AEDisposeDesc(&flat);
  }
  AEDisposeDesc(&event);
  AEDisposeDesc(&parameters);
  live.ExpectUnchanged();
  return 0;
}
