/*
 * Checks the byte format that an event takes when coerced to typeAppParameters, and the decoding
 * of those bytes back into an event. FlatOf encodes and Decode wraps raw bytes in a descriptor and
 * converts them, so the tests use only the public calls. One test fixes the exact layout; the
 * others damage, cut or mutate a valid scan event and expect either errAECoercionFail or an event
 * that encodes to the same bytes. The numeric offsets used for patching depend on that layout and
 * must change with it.
 */
#include <Carbon/AppleEvents.h>
#include <gtest/gtest.h>

#include <random>

#include "AETestSupport.h"
#include "Sandbox.h"
#include "Seed.h"

using namespace ae_test;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// Returns a copy of the bytes, so the flat descriptor can be disposed when the function ends.
std::vector<uint8_t> FlatOf(const AppleEvent* event) {
  Desc flat;
  EXPECT_EQ(AECoerceDesc(event, typeAppParameters, flat.get()), noErr);
  EXPECT_EQ(flat.get()->descriptorType, typeAppParameters);
  return DataOf(flat.get());
}

// Decodes flat bytes through the public conversion; the result code.
OSErr Decode(const std::vector<uint8_t>& bytes, AppleEvent* event) {
  // The flat descriptor is only a carrier and goes away on return. After a success the decoded
  // event belongs to the caller, and after a failure there is nothing to dispose. Empty input also
  // works, since creating a descriptor from no data is allowed.
  Desc flat;
  EXPECT_EQ(AECreateDesc(typeAppParameters, bytes.data(), static_cast<Size>(bytes.size()), flat.get()), noErr);
  return AECoerceDesc(flat.get(), typeAppleEvent, event);
}

// Overwrites four bytes with the value, lowest byte first, to match the format. For example, 257
// becomes 1, 1, 0, 0. The caller must make sure that offset + 4 is within the vector.
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int index = 0; index < 4; ++index) bytes[offset + index] = static_cast<uint8_t>(value >> (8 * index));
}

// The return ID is generated for each event, so two calls need not give the same bytes. Tests
// therefore call this once and compare against that one result.
std::vector<uint8_t> ScanEventFlat() {
  Desc event;
  BuildScanEvent(event.get());
  return FlatOf(event.get());
}

}  // namespace

TEST(FlatFormat, LayoutMatchesTheDocumentedBytes) {
  LeakCheck leaks;
  OSType creator = kKestrio;
  Desc address;
  Desc event;
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, 4, address.get()), noErr);
  // Return ID 3 is given explicitly because a generated one would make the expected bytes vary.
  ASSERT_EQ(AECreateAppleEvent(kScanClass, kScanID, address.get(), 3, 0, event.get()), noErr);
  SInt32 direct = 5;
  ASSERT_EQ(AEPutParamPtr(event.get(), keyDirectObject, typeSInt32, &direct, 4), noErr);

  // Numbers and four-character codes are stored lowest byte first, so 'BMon' appears as 6E 6F 4D
  // 42. The part up to and including the parameter count takes 48 bytes with a 4-byte address; the
  // parameter adds 12 bytes of keyword, type and length plus 4 of data, which gives the total of
  // 64.
  const std::vector<uint8_t> expected = {
      'P',  'A',  'E',  'F',  1,    0,    0,    0,    64, 0, 0, 0,              // magic, version, flags, total length
      0x6E, 0x6F, 0x4D, 0x42,                                                   // class 'BMon'
      0x31, 0x31, 0x34, 0x7A,                                                   // ID 'z411'
      0x6E, 0x67, 0x69, 0x73, 4,    0,    0,    0,                              // address type 'sign', 4 bytes
      0x37, 0x30, 0x41, 0x4C,                                                   // 'LA07' as AECreateDesc was given it
      3,    0,    0,    0,    0,    0,                                          // return ID 3, transaction ID 0
      0,    0,    0,    0,    0,    0,                                          // priority, send mode
      1,    0,    0,    0,                                                      // one parameter
      0x2D, 0x2D, 0x2D, 0x2D, 0x67, 0x6E, 0x6F, 0x6C, 4,  0, 0, 0, 5, 0, 0, 0,  // '----' 'long' 4: 5
  };
  EXPECT_EQ(FlatOf(event.get()), expected);
}

TEST(FlatFormat, RoundTripKeepsEveryAttributeAndParameterInOrder) {
  Sandbox sandbox;
  LeakCheck leaks;
  std::vector<uint8_t> flat = ScanEventFlat();
  Desc decoded;
  ASSERT_EQ(Decode(flat, decoded.get()), noErr);
  EXPECT_EQ(decoded.get()->descriptorType, typeAppleEvent);
  // Encoding again gives the same bytes: nothing was lost or reordered.
  EXPECT_EQ(FlatOf(decoded.get()), flat);
  uint32_t eventClass = 0;
  ASSERT_EQ(AEGetAttributePtr(decoded.get(), keyEventClassAttr, typeType, nullptr, &eventClass, 4, nullptr), noErr);
  EXPECT_EQ(eventClass, kScanClass);
  Desc remote;
  ASSERT_EQ(AEGetParamDesc(decoded.get(), 0x726D6970, typeUnicodeText, remote.get()), noErr);
  EXPECT_EQ(AEGetDescDataSize(remote.get()), 24);
}

TEST(FlatFormat, MalformedInputsAreRejected) {
  Sandbox sandbox;
  LeakCheck leaks;
  // The offsets below hold because the address and the first parameter have 4 data bytes each:
  // that parameter's data starts at 60, so the second keyword is at 64.
  const std::vector<uint8_t> base = ScanEventFlat();
  // Each case changes its own copy of the valid bytes, so a rejection is due to that one change.
  auto with = [&](auto change) {
    std::vector<uint8_t> bytes = base;
    change(bytes);
    return bytes;
  };
  // Offsets: total length 8, address length 24, parameter count 44, first
  // parameter's keyword 48, type 52, length 56; second parameter's keyword 64.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"wrong magic", with([](auto& b) { b[0] = 'X'; })},
      {"newer version", with([](auto& b) { b[4] = 2; })},
      {"unknown flags", with([](auto& b) { b[6] = 1; })},
      {"total length too large", with([&](auto& b) { PutU32(b, 8, static_cast<uint32_t>(base.size() + 1)); })},
      {"huge address length", with([](auto& b) { PutU32(b, 24, 0xFFFFFFFF); })},
      {"address over its limit", with([](auto& b) { PutU32(b, 24, 257); })},
      {"huge parameter count", with([](auto& b) { PutU32(b, 44, 0xFFFFFFFF); })},
      {"one parameter too many", with([](auto& b) { PutU32(b, 44, 5); })},
      {"huge parameter length", with([](auto& b) { PutU32(b, 56, 0xFFFFFFFF); })},
      {"parameter past the end", with([&](auto& b) { PutU32(b, 56, static_cast<uint32_t>(base.size())); })},
      {"trailing byte", with([&](auto& b) {
         b.push_back(0);
         // The total length is raised to include the extra byte. Otherwise the length check could
         // reject the input before the leftover byte after the last parameter mattered.
         PutU32(b, 8, static_cast<uint32_t>(b.size()));
       })},
      {"keyword twice", with([](auto& b) { PutU32(b, 64, keyDirectObject); })},
      {"event as a parameter", with([](auto& b) { PutU32(b, 52, typeAppleEvent); })},
      {"data under a null parameter type", with([](auto& b) { PutU32(b, 52, typeNull); })},
      {"event as the address", with([](auto& b) { PutU32(b, 20, typeAppleEvent); })},
      {"bytes under a null address type", with([](auto& b) { PutU32(b, 20, typeNull); })},
      // Found by fuzzing: an event addressed with type 'aevt' decoded, but its
      // address could not be read back as a descriptor.
      {"whole event addressed as an event",
       {'P', 'A', 'E', 'F', 1,   0,   0,   0,   48, 0, 0, 0, 't', 'v', 'e', 'a', 'p', 'p', 'a', 'o', 't', 'v', 'e', 'a',
        4,   0,   0,   0,   '7', '4', 'A', 'L', 3,  0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0}},
  };
  for (const Case& c : cases) {
    AppleEvent event{typeNull, nullptr};
    EXPECT_EQ(Decode(c.bytes, &event), errAECoercionFail) << c.what;
    // The event is not disposed here, so a rejected input must not leave a partly decoded event
    // behind.
    EXPECT_EQ(event.dataHandle, nullptr) << c.what;
  }
}

TEST(FlatFormat, TruncationAtEveryByteIsRejected) {
  Sandbox sandbox;
  LeakCheck leaks;
  const std::vector<uint8_t> base = ScanEventFlat();
  // Stops one byte short of the full size, since the complete bytes are valid.
  for (size_t length = 0; length < base.size(); ++length) {
    std::vector<uint8_t> cut(base.begin(), base.begin() + static_cast<long>(length));
    AppleEvent event{typeNull, nullptr};
    EXPECT_EQ(Decode(cut, &event), errAECoercionFail) << "cut to " << length;
    // The same cut with its length field made to agree reaches the field reads.
    if (length >= 12) {
      // The length field occupies bytes 8 to 11, so it can be patched only once the cut has at
      // least 12 bytes.
      PutU32(cut, 8, static_cast<uint32_t>(length));
      EXPECT_EQ(Decode(cut, &event), errAECoercionFail) << "cut to " << length << ", length agreeing";
    }
  }
}

TEST(FlatFormat, MutatedBytesDecodeOnlyToWhatEncodesBackTheSame) {
  Sandbox sandbox;
  LeakCheck leaks;
  const std::vector<uint8_t> base = ScanEventFlat();
  // The generator is seeded through TestSeed, and the round number in the failure message tells
  // which mutation went wrong.
  std::mt19937 random(testing_support::TestSeed(20071));
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = base;
    int changes = 1 + static_cast<int>(random() % 4);
    for (int change = 0; change < changes; ++change) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    Desc event;
    // A mutation may still be valid, for instance when it only alters a parameter's data, so
    // success is allowed. An accepted input must then encode back to exactly the same bytes, which
    // catches fields that decoding ignores or normalises.
    if (Decode(bytes, event.get()) == noErr) {
      EXPECT_EQ(FlatOf(event.get()), bytes) << "round " << round;
    }
  }
}

TEST(FlatFormat, OnlyKnownConversionsAreMade) {
  Sandbox sandbox;
  LeakCheck leaks;
  SInt32 number = 5;
  Desc value;
  ASSERT_EQ(AECreateDesc(typeSInt32, &number, 4, value.get()), noErr);
  AEDesc out{typeNull, nullptr};
  EXPECT_EQ(AECoerceDesc(value.get(), typeUnicodeText, &out), errAECoercionFail);
  EXPECT_EQ(AECoerceDesc(value.get(), typeAppleEvent, &out), errAECoercionFail);
  // Only an event can be flattened; a plain number has no flat form.
  EXPECT_EQ(AECoerceDesc(value.get(), typeAppParameters, &out), errAECoercionFail);
  EXPECT_EQ(out.dataHandle, nullptr);
  Desc same;
  // typeWildCard asks for no change of type, so the result is a separate descriptor with the same
  // data that needs its own disposal.
  ASSERT_EQ(AECoerceDesc(value.get(), typeWildCard, same.get()), noErr);
  EXPECT_EQ(DataOf(same.get()), Bytes(&number, 4));

  Desc event;
  BuildScanEvent(event.get());
  PlatformSetCallFails("AECoerceDesc", true);
  // This conversion normally succeeds, so the error comes from the forced failure. It must leave
  // out null just as an unsupported conversion does.
  EXPECT_EQ(AECoerceDesc(event.get(), typeAppParameters, &out), errAECoercionFail);
  EXPECT_EQ(out.dataHandle, nullptr);
}
