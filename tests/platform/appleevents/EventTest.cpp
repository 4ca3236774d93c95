/*
 * Checks that Apple Events are built, read, changed and disposed correctly, and that misuse gives
 * the right error code. Most tests start from BuildScanEvent, which puts four parameters into an
 * event, so a count of 4 is the baseline that failed or replacing puts must not change. Attributes
 * are read through AttributeValue, parameters through the AEGetParam calls. Events belong to the
 * test that makes them and are released by Desc or by an explicit AEDisposeDesc.
 */
#include <Carbon/AppleEvents.h>
#include <gtest/gtest.h>

#include "AETestSupport.h"
#include "Sandbox.h"

using namespace ae_test;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// These must stay equal to the numeric keywords that BuildScanEvent writes, or the lookups fail
// with errAEDescNotFound.
constexpr AEKeyword kRsln = 0x72736C6E;
constexpr AEKeyword kNtSc = 0x4E745363;
constexpr AEKeyword kRmip = 0x726D6970;

// Asks with typeWildCard so that the stored type is reported instead of being forced, then
// compares it with the expected one. The size check ties T to the stored width: SInt16 for the
// return ID, SInt32 for the transaction ID. On failure it still returns a value, as EXPECT does
// not stop the test.
template <typename T>
T AttributeValue(const AppleEvent* event, AEKeyword keyword, DescType expectedType) {
  T value{};
  DescType type = 0;
  Size size = 0;
  EXPECT_EQ(AEGetAttributePtr(event, keyword, typeWildCard, &type, &value, sizeof value, &size), noErr);
  EXPECT_EQ(type, expectedType);
  EXPECT_EQ(size, static_cast<Size>(sizeof value));
  return value;
}

}  // namespace

TEST(AppleEvents, EveryAttributeAndParameterReadsBack) {
  LeakCheck leaks;
  Desc event;
  BuildScanEvent(event.get());
  EXPECT_EQ(event.get()->descriptorType, typeAppleEvent);

  EXPECT_EQ(AttributeValue<uint32_t>(event.get(), keyEventClassAttr, typeType), kScanClass);
  EXPECT_EQ(AttributeValue<uint32_t>(event.get(), keyEventIDAttr, typeType), kScanID);
  EXPECT_EQ(AttributeValue<uint32_t>(event.get(), keyAddressAttr, typeApplSignature), kKestrio);
  SInt16 returnID = AttributeValue<SInt16>(event.get(), keyReturnIDAttr, typeSInt16);
  EXPECT_NE(returnID, 0);
  // BuildScanEvent asks for a generated return ID. The event must hold the generated number, not
  // the constant that requested it.
  EXPECT_NE(returnID, kAutoGenerateReturnID);
  EXPECT_EQ(AttributeValue<SInt32>(event.get(), keyTransactionIDAttr, typeSInt32), kAnyTransactionID);
  EXPECT_EQ(AttributeValue<SInt32>(event.get(), keyPlatformSendPriorityAttr, typeSInt32), 0);
  EXPECT_EQ(AttributeValue<SInt32>(event.get(), keyPlatformSendModeAttr, typeSInt32), 0);

  long count = 0;
  ASSERT_EQ(AECountItems(event.get(), &count), noErr);
  EXPECT_EQ(count, 4);

  SInt32 direct = 0;
  DescType type = 0;
  Size size = 0;
  ASSERT_EQ(AEGetParamPtr(event.get(), keyDirectObject, typeSInt32, &type, &direct, sizeof direct, &size), noErr);
  EXPECT_EQ(direct, 5);
  EXPECT_EQ(type, typeSInt32);

  Desc rsln;
  ASSERT_EQ(AEGetParamDesc(event.get(), kRsln, typeWildCard, rsln.get()), noErr);
  EXPECT_EQ(rsln.get()->descriptorType, typeSInt32);
  SInt32 resolution = 300;
  EXPECT_EQ(DataOf(rsln.get()), Bytes(&resolution, 4));

  Desc network;
  ASSERT_EQ(AEGetParamDesc(event.get(), kNtSc, typeTrue, network.get()), noErr);
  EXPECT_EQ(DataOf(network.get()), std::vector<uint8_t>{1});

  Desc remote;
  ASSERT_EQ(AEGetParamDesc(event.get(), kRmip, typeUnicodeText, remote.get()), noErr);
  std::u16string address = u"192.168.0.15";
  // Twelve characters of two bytes each make 24 bytes; no terminator is stored.
  EXPECT_EQ(DataOf(remote.get()), Bytes(address.data(), 24));
}

TEST(AppleEvents, WrongTypeAndMissingKeywordAreTold) {
  LeakCheck leaks;
  Desc event;
  BuildScanEvent(event.get());
  // One descriptor serves all three calls because a failed get leaves it null, so there is nothing
  // to dispose between them.
  AEDesc out{typeNull, nullptr};
  EXPECT_EQ(AEGetParamDesc(event.get(), keyDirectObject, typeUnicodeText, &out), errAECoercionFail);
  EXPECT_EQ(AEGetParamDesc(event.get(), 0x6E6F6E65, typeWildCard, &out), errAEDescNotFound);
  EXPECT_EQ(AEGetAttributeDesc(event.get(), 0x6E6F6E65, typeWildCard, &out), errAEDescNotFound);
  EXPECT_EQ(out.dataHandle, nullptr);

  // A short buffer gets the first bytes and learns the full size.
  char first[4] = {};
  Size size = 0;
  ASSERT_EQ(AEGetParamPtr(event.get(), kRmip, typeWildCard, nullptr, first, 4, &size), noErr);
  EXPECT_EQ(size, 24);
  // Four bytes hold the first two UTF-16 units. The low byte comes first, so first[0] is '1'.
  EXPECT_EQ(first[0], '1');
}

TEST(AppleEvents, CreationFailsOnUnusableTargetLeavingANullDescriptor) {
  LeakCheck leaks;
  OSType creator = kKestrio;
  SInt32 number = 1;
  Desc signature;
  Desc wrongType;
  Desc shortSignature;
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, 4, signature.get()), noErr);
  ASSERT_EQ(AECreateDesc(typeSInt32, &number, 4, wrongType.get()), noErr);
  // Only 3 of the 4 signature bytes are stored: the type is right but the length is not, and that
  // counts as wrong data.
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, 3, shortSignature.get()), noErr);
  AEDesc null{typeNull, nullptr};
  struct Case {
    const char* what;
    const AEAddressDesc* target;
    OSErr expected;
  } cases[] = {
      {"no target", nullptr, paramErr},
      {"null descriptor", &null, errAENotAEDesc},
      {"not a signature", wrongType.get(), errAEWrongDataType},
      {"signature of 3 bytes", shortSignature.get(), errAEWrongDataType},
  };
  for (const Case& c : cases) {
    // Starting with a type other than typeNull makes the reset visible. A failed creation must
    // overwrite it, unlike a failed AECreateDesc, which leaves its result alone.
    AppleEvent event{typeSInt32, nullptr};
    EXPECT_EQ(AECreateAppleEvent(kScanClass, kScanID, c.target, -1, 0, &event), c.expected) << c.what;
    EXPECT_EQ(event.descriptorType, typeNull) << c.what;
    EXPECT_EQ(event.dataHandle, nullptr) << c.what;
  }
  Desc event;
  // A return ID other than the automatic one is stored as given, here 42, along with transaction
  // ID 7.
  EXPECT_EQ(AECreateAppleEvent(kScanClass, kScanID, signature.get(), 42, 7, event.get()), noErr);
  EXPECT_EQ(AttributeValue<SInt16>(event.get(), keyReturnIDAttr, typeSInt16), 42);
  EXPECT_EQ(AttributeValue<SInt32>(event.get(), keyTransactionIDAttr, typeSInt32), 7);
}

TEST(AppleEvents, PutParamNeedsAnEvent) {
  Sandbox sandbox;
  LeakCheck leaks;
  SInt32 number = 1;
  Desc param;
  ASSERT_EQ(AECreateDesc(typeSInt32, &number, 4, param.get()), noErr);
  // The daemon relies on this: after a failed AECreateAppleEvent the event is
  // a null descriptor and adding the address parameter fails.
  AppleEvent null{typeNull, nullptr};
  EXPECT_EQ(AEPutParamDesc(&null, keyDirectObject, param.get()), errAENotAEDesc);
  // A valid descriptor is not enough as the target: a plain SInt32 cannot take parameters.
  EXPECT_EQ(AEPutParamDesc(param.get(), keyDirectObject, param.get()), errAENotAEDesc);

  Desc event;
  BuildScanEvent(event.get());
  // An event cannot be nested as a parameter, not even in itself. Neither this nor the forced
  // failure below may add an entry, so the count stays at 4.
  EXPECT_EQ(AEPutParamDesc(event.get(), 0x6E657374, event.get()), errAEWrongDataType);
  PlatformSetCallFails("AEPutParamDesc", true);
  EXPECT_NE(AEPutParamDesc(event.get(), 0x6E657720, param.get()), noErr);
  long count = 0;
  AECountItems(event.get(), &count);
  EXPECT_EQ(count, 4);
}

TEST(AppleEvents, PutParamReplacesInPlace) {
  LeakCheck leaks;
  Desc event;
  BuildScanEvent(event.get());
  SInt32 direct = 9;
  // The keyword is already present with the value 5, so the put swaps the value for 9 instead of
  // adding a fifth parameter.
  ASSERT_EQ(AEPutParamPtr(event.get(), keyDirectObject, typeSInt32, &direct, 4), noErr);
  long count = 0;
  AECountItems(event.get(), &count);
  EXPECT_EQ(count, 4);
  SInt32 read = 0;
  ASSERT_EQ(AEGetParamPtr(event.get(), keyDirectObject, typeSInt32, nullptr, &read, 4, nullptr), noErr);
  EXPECT_EQ(read, 9);
}

TEST(AppleEvents, DisposingEventsWithParametersGivesEverythingBack) {
  long before = PlatformLiveCount(PlatformResourceKind::AEDescriptors);
  {
    AppleEvent event{typeNull, nullptr};
    BuildScanEvent(&event);
    AppleEvent copy{typeNull, nullptr};
    AEDesc flat{typeNull, nullptr};
    ASSERT_EQ(AEDuplicateDesc(&event, &copy), noErr);
    ASSERT_EQ(AECoerceDesc(&event, typeAppParameters, &flat), noErr);
    // The three are the event, its duplicate and the flat form. The four parameters inside an
    // event are not counted separately, and BuildScanEvent has already disposed its address
    // descriptor.
    EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::AEDescriptors), before + 3);
    AEDisposeDesc(&event);
    AEDisposeDesc(&copy);
    AEDisposeDesc(&flat);
  }
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::AEDescriptors), before);
}
