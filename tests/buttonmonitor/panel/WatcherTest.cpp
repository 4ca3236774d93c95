// UsbDeviceWatcher with simulated devices: arrival before and after Start,
// removal, re-attachment, a second device while one is served, refused
// registrations, and teardown in every state.
#include <memory>

#include "PanelTestAccess.h"
#include "PanelTestSupport.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"
#include "panel/UsbDeviceWatcher.h"

namespace panel_test {
namespace {

using ReaderAccess = PanelButtonReaderTestAccess;
using WatcherAccess = UsbDeviceWatcherTestAccess;
using testing_support::AttachDevice;
using testing_support::Devicesim;
using testing_support::LeakCheck;
using testing_support::RunLoopBriefly;
using testing_support::RunLoopUntil;

// Puts the scanner library into each test's sandbox before a watcher exists, so that the calls an
// arrival makes can be counted from its log.
class WatcherTest : public PanelTest {
 protected:
  void SetUp() override { testing_support::InstallScannerLib(sandbox); }

  // Reads the whole log afresh on each call, so the count is a running total for the test: a
  // second arrival shows as 2, not as another 1.
  size_t Pushes() const {
    size_t count = 0;
    for (const std::string& call : testing_support::ScannerLibCallNames(testing_support::ScannerLibLogPath(sandbox))) {
      if (call == "DeviceParameterSet") count++;
    }
    return count;
  }
};

// Follows one watcher through arrival, removal and a new arrival. IOKit hands over devices that
// are already present through the iterator and does not call back for them, so Start has to go
// through it itself. That is why the first checks need no turn of the run loop.
TEST_F(WatcherTest, DeviceAttachedBeforeStartIsServedAtOnceAndRemovalClosesTheReader) {
  std::string id = AttachDevice();
  LeakCheck leaks;
  {
    UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
    ASSERT_EQ(watcher.Start(), 0);
    ASSERT_NE(WatcherAccess::Reader(watcher), nullptr);
    EXPECT_NE(ReaderAccess::Queue(*WatcherAccess::Reader(watcher)), nullptr);
    EXPECT_NE(WatcherAccess::InterestNotification(watcher), 0u);
    EXPECT_EQ(Pushes(), 1u);
    // Notifications arrive on the loop of the thread that called Start, which is the one the
    // RunLoop helpers turn here.
    EXPECT_EQ(WatcherAccess::NotifyRunLoop(watcher), CFRunLoopGetCurrent());

    // Other messages change nothing.
    PanelButtonReader* served = WatcherAccess::Reader(watcher);
    ASSERT_EQ(Devicesim({"message", "0xE0000020"}).status, 0);
    // Gives the message time to be delivered; without it the next check would pass before the
    // watcher had heard anything.
    RunLoopBriefly();
    EXPECT_EQ(WatcherAccess::Reader(watcher), served);

    ASSERT_EQ(Devicesim({"detach", "--id", id}).status, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return WatcherAccess::Reader(watcher) == nullptr; }));
    // The registration belongs to the device that left, so it has to go along with the reader.
    EXPECT_EQ(WatcherAccess::InterestNotification(watcher), 0u);
    EXPECT_EQ(Pushes(), 1u) << "a removal pushes nothing";

    // Attached again: a new reader, a new registration, a new push.
    AttachDevice();
    // IOKit reports new matches only once the iterator has been emptied, so this also shows that
    // the earlier arrival was read to its end.
    ASSERT_TRUE(RunLoopUntil([&] { return WatcherAccess::Reader(watcher) != nullptr; }));
    EXPECT_NE(ReaderAccess::Queue(*WatcherAccess::Reader(watcher)), nullptr);
    EXPECT_NE(WatcherAccess::InterestNotification(watcher), 0u);
    EXPECT_EQ(Pushes(), 2u);
  }  // destroyed while serving
  leaks.CheckNothingLeaked();
}

TEST_F(WatcherTest, DeviceAttachedLaterIsPickedUp) {
  LeakCheck leaks;
  {
    UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
    ASSERT_EQ(watcher.Start(), 0);
    // Nothing is served yet, but a non-zero iterator shows that the notification is armed.
    EXPECT_EQ(WatcherAccess::Reader(watcher), nullptr);
    EXPECT_NE(WatcherAccess::MatchIterator(watcher), 0u);
    // Comes first with another vendor ID. The single push below shows that it was not served.
    AttachDevice({"--vendor", "0x1111"});
    AttachDevice();
    ASSERT_TRUE(RunLoopUntil([&] { return WatcherAccess::Reader(watcher) != nullptr; }));
    EXPECT_EQ(Pushes(), 1u);
    // An arrival writes the flag as false; had it been left alone, this would read -1.
    EXPECT_EQ(NetworkScanningOf(), 0);
  }
  leaks.CheckNothingLeaked();
}

TEST_F(WatcherTest, ASecondDeviceWhileOneIsServedIsPassedOver) {
  std::string first = AttachDevice({"--name", "first"});
  LeakCheck leaks;
  {
    UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
    ASSERT_EQ(watcher.Start(), 0);
    // Reader and registration are kept for comparison: equal values later mean that neither was
    // replaced.
    PanelButtonReader* served = WatcherAccess::Reader(watcher);
    io_object_t notification = WatcherAccess::InterestNotification(watcher);
    ASSERT_NE(served, nullptr);

    std::string second = AttachDevice({"--name", "second"});
    // There is no condition to wait for when nothing should happen, so the loop runs for a fixed
    // time.
    RunLoopBriefly(std::chrono::milliseconds(400));
    EXPECT_EQ(WatcherAccess::Reader(watcher), served);
    EXPECT_EQ(WatcherAccess::InterestNotification(watcher), notification);
    EXPECT_EQ(Pushes(), 1u);

    // Its removal is not ours to hear; the served device's is.
    ASSERT_EQ(Devicesim({"detach", "--id", second}).status, 0);
    RunLoopBriefly(std::chrono::milliseconds(400));
    EXPECT_EQ(WatcherAccess::Reader(watcher), served);
    ASSERT_EQ(Devicesim({"detach", "--id", first}).status, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return WatcherAccess::Reader(watcher) == nullptr; }));
  }
  leaks.CheckNothingLeaked();
}

TEST_F(WatcherTest, RefusedInterestRegistrationDropsTheReaderAndPushesNothing) {
  AttachDevice();
  LeakCheck leaks;
  {
    PlatformSetCallFails("IOServiceAddInterestNotification", true);
    UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
    // The refusal concerns one device, so Start still succeeds.
    ASSERT_EQ(watcher.Start(), 0);
    // Without the registration the watcher would not hear of the removal and would hold the reader
    // of a vanished device, so it drops the reader at once.
    EXPECT_EQ(WatcherAccess::Reader(watcher), nullptr);
    EXPECT_EQ(WatcherAccess::InterestNotification(watcher), 0u);
    EXPECT_EQ(Pushes(), 0u);
    // The flag is reset even so; only the push depends on the registration.
    EXPECT_EQ(NetworkScanningOf(), 0);
  }
  leaks.CheckNothingLeaked();
}

TEST_F(WatcherTest, AReaderThatFailsStaysAndTheDeviceIsStillServed) {
  AttachDevice();
  // Makes the reader's own Start fail at its queue. Unlike a refused registration, this keeps the
  // reader, with a null queue, and the removal notice and the push go ahead.
  PlatformSetCallFails("start", true);
  UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
  ASSERT_EQ(watcher.Start(), 0);
  ASSERT_NE(WatcherAccess::Reader(watcher), nullptr);
  EXPECT_EQ(ReaderAccess::Queue(*WatcherAccess::Reader(watcher)), nullptr);
  EXPECT_NE(WatcherAccess::InterestNotification(watcher), 0u);
  EXPECT_EQ(Pushes(), 1u);
}

TEST_F(WatcherTest, StartFailsWithoutMasterPortOrMatchingDictionary) {
  AttachDevice();
  for (const char* call : {"IOMasterPort", "IOServiceMatching"}) {
    SCOPED_TRACE(call);
    LeakCheck leaks;
    {
      PlatformSetCallFails(call, true);
      UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
      EXPECT_EQ(watcher.Start(), -1);
      EXPECT_EQ(WatcherAccess::NotifyPort(watcher), nullptr);
      EXPECT_EQ(WatcherAccess::Reader(watcher), nullptr);
      // Cleared inside the scope, so that the destructor runs with working calls and the next
      // round fails only its own call.
      PlatformClearCallFailures();
    }
    leaks.CheckNothingLeaked();
  }
  EXPECT_EQ(Pushes(), 0u);
}

TEST_F(WatcherTest, ARefusedMatchingNotificationIsOnlySilence) {
  AttachDevice();
  PlatformSetCallFails("IOServiceAddMatchingNotification", true);
  UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
  EXPECT_EQ(watcher.Start(), 0);
  // Start returned 0, so its result does not tell whether arrivals will be heard; the empty
  // iterator does.
  EXPECT_EQ(WatcherAccess::MatchIterator(watcher), 0u);
  EXPECT_EQ(WatcherAccess::Reader(watcher), nullptr);
}

TEST_F(WatcherTest, AScanElsewhereKeepsTheNetworkFlagAcrossAnArrival) {
  // Both flags are set before Start. With a scan under way the arrival must leave the network flag
  // at 1, where it would otherwise write 0.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ScannerStatus::SetValue(kStatusKeyIsCurrentlyScanning, kCFBooleanTrue);
  AttachDevice();
  UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID);
  ASSERT_EQ(watcher.Start(), 0);
  ASSERT_NE(WatcherAccess::Reader(watcher), nullptr);
  EXPECT_EQ(NetworkScanningOf(), 1);
}

TEST_F(WatcherTest, DestroyingANeverStartedWatcherIsFine) {
  // The destructor has to cope with a port, an iterator and a reader that were never set.
  LeakCheck leaks;
  { UsbDeviceWatcher watcher(kDeviceVendorID, kDeviceProductID); }
  leaks.CheckNothingLeaked();
}

}  // namespace
}  // namespace panel_test
