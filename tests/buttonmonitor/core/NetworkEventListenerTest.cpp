// NetworkEventListener with the real port "TESKAL_HID_MSG_PORT" in a sandboxed
// runtime directory: start and stop in every order that can happen, and
// messages from a sender reaching the listener's own thread.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Process.h"
#include "Sandbox.h"
#include "core/NetworkEventListener.h"
#include "core/ScannerStatus.h"

// Reaches the listener's private fields; declared a friend by the listener.
struct NetworkEventListenerTestAccess {
  static CFMessagePortRef Port(NetworkEventListener& listener) {
    std::lock_guard lock(listener.handOver);
    return listener.port;
  }
  static bool Running(NetworkEventListener& listener) {
    std::lock_guard lock(listener.handOver);
    return listener.running;
  }
  static CFRunLoopRef RunLoop(NetworkEventListener& listener) {
    std::lock_guard lock(listener.handOver);
    return listener.runLoop;
  }
};

namespace {

using Access = NetworkEventListenerTestAccess;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::WaitUntil;

class NetworkEventListenerTest : public ::testing::Test {
 protected:
  CFRunLoopRef testLoop_ = CFRunLoopGetCurrent();  // lives for the process
  Sandbox sandbox_;

  std::string PortPath() const { return sandbox_.runtime() + "/TESKAL_HID_MSG_PORT"; }

  static SInt32 Send(SInt32 msgid, const std::vector<UInt8>& bytes, CFDataRef* reply = nullptr) {
    CFMessagePortRef remote = CFMessagePortCreateRemote(kCFAllocatorDefault, CFSTR("TESKAL_HID_MSG_PORT"));
    if (remote == nullptr) return kCFMessagePortIsInvalid;
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
    SInt32 result = CFMessagePortSendRequest(remote, msgid, data, 10, 10, kCFRunLoopDefaultMode, reply);
    CFRelease(data);
    CFRelease(remote);
    return result;
  }

  static bool PortTaken() {
    CFMessagePortRef remote = CFMessagePortCreateRemote(kCFAllocatorDefault, CFSTR("TESKAL_HID_MSG_PORT"));
    if (remote != nullptr) CFRelease(remote);
    return remote != nullptr;
  }
};

TEST_F(NetworkEventListenerTest, StopTwiceGivesEverythingBackOnce) {
  LeakCheck leaks;
  {
    NetworkEventListener listener;
    listener.Start();
    ASSERT_TRUE(PortTaken());
    EXPECT_TRUE(WaitUntil([&] { return Access::RunLoop(listener) != nullptr; }));
    EXPECT_EQ(listener.Stop(), 0);
    EXPECT_FALSE(PortTaken());
    EXPECT_FALSE(FileExists(PortPath()));
    EXPECT_EQ(Access::Port(listener), nullptr);
    EXPECT_EQ(Access::RunLoop(listener), nullptr);
    EXPECT_FALSE(Access::Running(listener));
    EXPECT_EQ(listener.Stop(), 0);
  }  // and once more by the destructor
  leaks.CheckNothingLeaked();
}

TEST_F(NetworkEventListenerTest, StopRightAfterStartEndsTheThread) {
  // Stop may come before the thread has even started to serve.
  for (int i = 0; i < 20; ++i) {
    NetworkEventListener listener;
    listener.Start();
    EXPECT_EQ(listener.Stop(), 0);
    EXPECT_FALSE(Access::Running(listener));
    EXPECT_FALSE(PortTaken());
  }
}

TEST_F(NetworkEventListenerTest, WithoutAPortNoThreadRunsAndStopIsHarmless) {
  PlatformSetCallFails("CFMessagePortCreateLocal", true);
  {
    NetworkEventListener listener;
    listener.Start();
    EXPECT_EQ(Access::Port(listener), nullptr);
    EXPECT_FALSE(Access::Running(listener));
    EXPECT_FALSE(FileExists(PortPath()));
    EXPECT_EQ(listener.Stop(), 0);
    EXPECT_EQ(listener.Stop(), 0);
  }
  PlatformSetCallFails("CFMessagePortCreateLocal", false);
}

TEST_F(NetworkEventListenerTest, ANameHeldElsewhereLeavesTheListenerWithoutAPort) {
  CFMessagePortContext context{0, nullptr, nullptr, nullptr, nullptr};
  CFMessagePortRef other = CFMessagePortCreateLocal(
      kCFAllocatorDefault, CFSTR("TESKAL_HID_MSG_PORT"),
      [](CFMessagePortRef, SInt32, CFDataRef, void*) -> CFDataRef { return nullptr; }, &context, nullptr);
  ASSERT_NE(other, nullptr);
  NetworkEventListener listener;
  listener.Start();
  EXPECT_EQ(Access::Port(listener), nullptr);
  EXPECT_FALSE(Access::Running(listener));
  EXPECT_EQ(listener.Stop(), 0);
  EXPECT_TRUE(CFMessagePortIsValid(other));  // untouched
  CFRelease(other);
}

TEST_F(NetworkEventListenerTest, StopAfterTheThreadEndedOnItsOwn) {
  NetworkEventListener listener;
  listener.Start();
  CFMessagePortRef port = Access::Port(listener);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Access::RunLoop(listener) != nullptr; }));
  // Invalidated elsewhere: the loop loses its only source and the thread ends.
  CFMessagePortInvalidate(port);
  ASSERT_TRUE(WaitUntil([&] { return !Access::Running(listener); }));
  EXPECT_EQ(Access::RunLoop(listener), nullptr);
  EXPECT_EQ(listener.Stop(), 0);
  EXPECT_EQ(Access::Port(listener), nullptr);
}

TEST_F(NetworkEventListenerTest, MessagesReachTheCalloutOnTheListenerThreadAndGetNoReplyData) {
  NetworkEventListener listener;
  listener.Start();
  ASSERT_TRUE(WaitUntil([&] { return Access::RunLoop(listener) != nullptr; }));
  // The listener serves on a loop of its own, never the test thread's; this
  // thread does not run its loop while the messages are handled.
  EXPECT_NE(Access::RunLoop(listener), testLoop_);

  // Byte 0 = 1, byte 1 = 3: only "UNIQUE_NUMBER" is written, from byte 11.
  CFDataRef reply = reinterpret_cast<CFDataRef>(&listener);  // must be overwritten
  EXPECT_EQ(Send(6, {1, 3, 0, 0, 0, 0, 0, 0, 10, 0, 0, 7}, &reply), kCFMessagePortSuccess);
  EXPECT_EQ(reply, nullptr);
  CFPropertyListRef unique = ScannerStatus::CopyValue(kStatusKeyUniqueNumber);
  ASSERT_NE(unique, nullptr);
  SInt32 value = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(unique), kCFNumberSInt32Type, &value);
  EXPECT_EQ(value, 7);
  CFRelease(unique);

  // A message of the wrong length is dropped; the next one is still served.
  EXPECT_EQ(Send(6, {1, 3, 0, 0, 0, 0, 0, 0, 10, 0, 0, 9, 0}), kCFMessagePortSuccess);
  EXPECT_EQ(Send(10, {1, 3, 0, 0, 0, 0, 0, 0, 10, 0, 0, 200}), kCFMessagePortSuccess);
  unique = ScannerStatus::CopyValue(kStatusKeyUniqueNumber);
  ASSERT_NE(unique, nullptr);
  CFNumberGetValue(static_cast<CFNumberRef>(unique), kCFNumberSInt32Type, &value);
  EXPECT_EQ(value, -56);
  CFRelease(unique);

  EXPECT_EQ(listener.Stop(), 0);
}

}  // namespace
