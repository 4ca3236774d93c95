// Helpers for the Process Manager tests: a registration that goes away with
// the test, waiting for a delivery, and small events to send.
#pragma once

#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

namespace process_test {

constexpr OSType kKestrio = 0x4C413037;              // 'LA07'
constexpr OSType kUtility = 0x4C503037;              // 'LP07'
constexpr AEEventClass kLauncherClass = 0x4C636872;  // 'Lchr'
constexpr AEEventID kDeviceCode = 0x5A343137;        // 'Z417'

class Registration {
 public:
  Registration(OSType creator, const char* name, const char* bundlePath = nullptr) {
    err_ = PlatformRegisterProcess(creator, name, bundlePath, &fd_);
  }
  ~Registration() {
    if (err_ == noErr) PlatformUnregisterProcess(fd_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  OSErr err() const { return err_; }
  int fd() const { return fd_; }

 private:
  OSErr err_ = paramErr;
  int fd_ = -1;
};

// Waits (up to ten seconds) until the registration's descriptor is readable.
inline bool WaitReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, 10000) == 1;
}

// An event of class 'Lchr' / 'Z417' to creator with one '----' 'long' parameter.
inline void BuildEvent(OSType creator, SInt32 direct, AppleEvent* event) {
  AEAddressDesc address{typeNull, nullptr};
  ASSERT_EQ(AECreateDesc(typeApplSignature, &creator, sizeof creator, &address), noErr);
  ASSERT_EQ(AECreateAppleEvent(kLauncherClass, kDeviceCode, &address, kAutoGenerateReturnID, kAnyTransactionID, event),
            noErr);
  AEDisposeDesc(&address);
  ASSERT_EQ(AEPutParamPtr(event, keyDirectObject, typeSInt32, &direct, sizeof direct), noErr);
}

inline SInt32 Int32Attribute(const AppleEvent* event, AEKeyword keyword) {
  SInt32 value = -99;
  EXPECT_EQ(AEGetAttributePtr(event, keyword, typeSInt32, nullptr, &value, sizeof value, nullptr), noErr);
  return value;
}

inline SInt32 DirectParameter(const AppleEvent* event) {
  SInt32 value = -99;
  EXPECT_EQ(AEGetParamPtr(event, keyDirectObject, typeSInt32, nullptr, &value, sizeof value, nullptr), noErr);
  return value;
}

}  // namespace process_test
