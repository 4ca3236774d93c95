// Small builders shared by the Apple Event tests.
#pragma once

#include <Carbon/AppleEvents.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ae_test {

constexpr OSType kKestrio = 0x4C413037;          // 'LA07'
constexpr AEEventClass kScanClass = 0x424D6F6E;  // 'BMon'
constexpr AEEventID kScanID = 0x7A343131;        // 'z411'

// A descriptor that disposes itself at the end of the test.
struct Desc {
  AEDesc desc{typeNull, nullptr};
  Desc() = default;
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  ~Desc() { AEDisposeDesc(&desc); }
  AEDesc* get() { return &desc; }
};

inline std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// The data of a descriptor.
inline std::vector<uint8_t> DataOf(const AEDesc* desc) {
  std::vector<uint8_t> data(static_cast<size_t>(AEGetDescDataSize(desc)));
  EXPECT_EQ(AEGetDescData(desc, data.data(), static_cast<Size>(data.size())), noErr);
  return data;
}

// Builds the scan request the daemon sends: class 'BMon' / 'z411' to 'LA07'
// with '----' = 5, 'rsln' = 300, 'NtSc' true and 'rmip' "192.168.0.15".
inline void BuildScanEvent(AppleEvent* event) {
  OSType creator = kKestrio;
  AEAddressDesc address{typeNull, nullptr};
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, sizeof creator, &address), noErr);
  ASSERT_EQ(AECreateAppleEvent(kScanClass, kScanID, &address, kAutoGenerateReturnID, kAnyTransactionID, event), noErr);
  AEDisposeDesc(&address);
  SInt32 direct = 5;
  SInt32 resolution = 300;
  Boolean network = 1;
  std::u16string remote = u"192.168.0.15";
  ASSERT_EQ(AEPutParamPtr(event, keyDirectObject, typeSInt32, &direct, sizeof direct), noErr);
  ASSERT_EQ(AEPutParamPtr(event, 0x72736C6E, typeSInt32, &resolution, sizeof resolution), noErr);
  ASSERT_EQ(AEPutParamPtr(event, 0x4E745363, typeTrue, &network, sizeof network), noErr);
  ASSERT_EQ(AEPutParamPtr(event, 0x726D6970, typeUnicodeText, remote.data(), static_cast<Size>(remote.size() * 2)),
            noErr);
}

}  // namespace ae_test
