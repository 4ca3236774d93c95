// PanelButtonReader against simulated devices: Start and Close on every path,
// and the drain of its queue.
#include <Carbon/Carbon.h>

#include <memory>

#include "PanelTestAccess.h"
#include "PanelTestSupport.h"

namespace panel_test {
namespace {

using ReaderAccess = PanelButtonReaderTestAccess;
using testing_support::AttachDevice;
using testing_support::Devicesim;
using testing_support::LeakCheck;

// Gives the reader cases the run loop to look in. The base TearDown detaches the devices and
// clears forced call failures, so a case that ends early at an ASSERT leaves nothing behind for
// the next one.
class ReaderTest : public PanelTest {
 protected:
  // Carbon's main event loop sits on a CFRunLoop; the containment check below needs that
  // underlying object.
  static CFRunLoopRef MainLoop() { return GetCFRunLoopFromEventLoop(GetMainEventLoop()); }
};

TEST_F(ReaderTest, StartsOnTheAttachedDeviceAndClosesEverythingOnce) {
  AttachDevice();
  // Taken after the attach and checked once the reader's scope has ended, so it spans the reader's
  // whole life and not the device's set-up.
  LeakCheck leaks;
  {
    // The last three arguments are the usages to look for: 8 fills the kind cookie, 9 the direct
    // cookie and 3 the rsln cookie.
    PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
    ASSERT_EQ(reader.Start(), 0);
    // The default device publishes usages 8, 9 and 3 under cookies 3, 4 and 5; the drain cases
    // below address its elements by these numbers.
    EXPECT_EQ(ReaderAccess::KindCookie(reader), 3u);
    EXPECT_EQ(ReaderAccess::DirectCookie(reader), 4u);
    EXPECT_EQ(ReaderAccess::RslnCookie(reader), 5u);
    EXPECT_NE(ReaderAccess::MasterPort(reader), 0u);
    EXPECT_NE(ReaderAccess::DeviceInterface(reader), nullptr);
    // ASSERT, because the next line calls through this pointer.
    ASSERT_NE(ReaderAccess::Queue(reader), nullptr);
    CFRunLoopSourceRef source = (*ReaderAccess::Queue(reader))->getAsyncEventSource(ReaderAccess::Queue(reader));
    ASSERT_NE(source, nullptr);
    // A source missing from this loop and mode would leave queue events unannounced while the main
    // loop runs in its default mode.
    EXPECT_TRUE(CFRunLoopContainsSource(MainLoop(), source, kCFRunLoopDefaultMode));

    // Close has to reset every handle it gives back, since the later closes run over the same
    // fields and would otherwise release them again.
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_EQ(ReaderAccess::Queue(reader), nullptr);
    EXPECT_EQ(ReaderAccess::DeviceInterface(reader), nullptr);
    EXPECT_EQ(ReaderAccess::MasterPort(reader), 0u);
    EXPECT_EQ(reader.Close(), 0);  // nothing left to give back
  }                                // the destructor closes a third time
  leaks.CheckNothingLeaked();
}

TEST_F(ReaderTest, CloseOnANeverStartedReaderDoesNothing) {
  LeakCheck leaks;
  PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
  // Stop must cope with a null queue, as Close may follow a Start that never happened.
  ReaderAccess::Stop(reader);
  EXPECT_EQ(reader.Close(), 0);
  EXPECT_EQ(reader.Close(), 0);
  leaks.CheckNothingLeaked();
}

// One way for Start to fail. With attach, vendor and withoutUsages all off there is no device at
// all. A row that names a failing call also attaches a default device, so the forced failure is
// what stops Start.
struct FailedStart {
  const char* name;
  const char* failingCall;  // null: none
  bool attach;              // a default device
  const char* vendor;       // attach with this vendor instead, when set
  bool withoutUsages;       // attach a device whose elements have none of the usages
};

class FailedStartTest : public ReaderTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailedStartTest, ReturnsMinusOneWithoutAQueueAndClosesCleanly) {
  const FailedStart& c = GetParam();
  if (c.attach) AttachDevice();
  if (c.vendor != nullptr) AttachDevice({"--vendor", c.vendor});
  // Usages 1, 2 and 32 are present, so the walk has elements to visit but fills no cookie.
  if (c.withoutUsages) AttachWithElements("plain", Element(1, 1, true, Element(2, 2) + Element(6, 32)));
  LeakCheck leaks;
  // Set only after the attach, so that just the reader's calls run under the failure.
  if (c.failingCall != nullptr) PlatformSetCallFails(c.failingCall, true);
  {
    PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
    EXPECT_EQ(reader.Start(), -1);
    EXPECT_EQ(ReaderAccess::Queue(reader), nullptr);
    // Cleared before Close, so that the clean-up runs with working calls and only Start has met
    // the failure.
    PlatformClearCallFailures();
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_EQ(reader.Close(), 0);
    // How much there is to undo depends on the row: without a master port nothing was acquired,
    // while a refused start leaves an existing queue and an open path to the device. Either way
    // the interface must be gone here.
    EXPECT_EQ(ReaderAccess::DeviceInterface(reader), nullptr);
  }
  leaks.CheckNothingLeaked();
}

// The name of each row becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailedStartTest,
    ::testing::Values(FailedStart{"NoDevice", nullptr, false, nullptr, false},
                      FailedStart{"OtherVendor", nullptr, false, "0x1111", false},
                      FailedStart{"NoneOfTheUsages", nullptr, false, nullptr, true},
                      FailedStart{"NoMasterPort", "IOMasterPort", true, nullptr, false},
                      FailedStart{"NoMatchingDictionary", "IOServiceMatching", true, nullptr, false},
                      FailedStart{"NoPlugIn", "IOCreatePlugInInterfaceForService", true, nullptr, false},
                      FailedStart{"NoQueue", "allocQueue", true, nullptr, false},
                      FailedStart{"QueueNotCreated", "create", true, nullptr, false},
                      FailedStart{"CalloutRefused", "setEventCallout", true, nullptr, false},
                      FailedStart{"StartRefused", "start", true, nullptr, false}),
    [](const ::testing::TestParamInfo<FailedStart>& tested) { return std::string(tested.param.name); });

TEST_F(ReaderTest, OneUsageIsEnough) {
  AttachWithElements("kindonly", Element(1, 1, true, Element(7, 8)));
  PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
  ASSERT_EQ(reader.Start(), 0);
  // Only usage 8 exists, under cookie 7. The other two cookies stay 0, which stands for not found,
  // and that alone must not make Start fail.
  EXPECT_EQ(ReaderAccess::KindCookie(reader), 7u);
  EXPECT_EQ(ReaderAccess::DirectCookie(reader), 0u);
  EXPECT_EQ(ReaderAccess::RslnCookie(reader), 0u);
  ASSERT_EQ(Devicesim({"press", "--kind", "2"}).status, 0);
  ASSERT_EQ(reader.DrainQueue(), 0);
  EXPECT_EQ(ReaderAccess::KindValue(reader), 2);
}

TEST_F(ReaderTest, ADeviceThatCannotBeSetUpIsPassedOver) {
  AttachWithElements("a-plain", Element(1, 1));
  AttachDevice({"--name", "b-panel"});
  LeakCheck leaks;
  {
    PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
    ASSERT_EQ(reader.Start(), 0);
    // Cookie 3 can only come from b-panel, as a-plain has nothing but cookie 1. Start has to go on
    // to the next matching device and give back what it held of the unusable one.
    EXPECT_EQ(ReaderAccess::KindCookie(reader), 3u);
    ASSERT_EQ(Devicesim({"press", "--kind", "1", "--id", "b-panel"}).status, 0);
    ASSERT_EQ(reader.DrainQueue(), 0);
    EXPECT_EQ(ReaderAccess::KindValue(reader), 1);
  }
  leaks.CheckNothingLeaked();
}

// What one drain makes of the values the device reported in one burst.
struct DrainCase {
  const char* name;
  std::vector<std::string> devicesim;
  // Expected after the first drain; 0 means that no usable value arrived for a configured usage.
  int32_t kind, direct, rsln;
};

class DrainTest : public ReaderTest, public ::testing::WithParamInterface<DrainCase> {};

// A drain resets the slots, then takes the queued events in order and stores the low byte of each
// value unless that byte is 0. So 263 (256 + 7) stores 7, and 256 stores nothing.
TEST_P(DrainTest, SlotsHoldTheLastNonZeroLowByte) {
  AttachDevice();
  PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
  ASSERT_EQ(reader.Start(), 0);
  // Sent after Start, because the queue collects events only once it runs.
  ASSERT_EQ(Devicesim(GetParam().devicesim).status, 0);
  EXPECT_EQ(reader.DrainQueue(), 0);
  EXPECT_EQ(ReaderAccess::KindValue(reader), GetParam().kind);
  EXPECT_EQ(ReaderAccess::DirectValue(reader), GetParam().direct);
  EXPECT_EQ(ReaderAccess::RslnValue(reader), GetParam().rsln);
  // The queue is empty now; the next drain starts from the defaults.
  EXPECT_EQ(reader.DrainQueue(), 0);
  EXPECT_EQ(ReaderAccess::KindValue(reader), 0);
  EXPECT_EQ(ReaderAccess::DirectValue(reader), 0);
}

// A press ends with cookie 3 going back to 0, and that release must not wipe the kind: 1, 0, 2, 0
// leaves 2, with the first press overwritten. Cookie 6 belongs to none of the three slots, so its
// 9 goes nowhere.
INSTANTIATE_TEST_SUITE_P(
    Bursts, DrainTest,
    ::testing::Values(DrainCase{"PressThenRelease", {"press", "--kind", "1"}, 1, 0, 0},
                      DrainCase{
                          "PressWithParameters", {"press", "--kind", "2", "--direct", "5", "--rsln", "3"}, 2, 5, 3},
                      DrainCase{"Value263IsKind7", {"set", "3=263"}, 7, 0, 0},
                      DrainCase{"Value256IsIgnored", {"set", "3=256"}, 0, 0, 0},
                      DrainCase{"TwoPressesKeepTheLast", {"set", "3=1", "3=0", "3=2", "3=0"}, 2, 0, 0},
                      DrainCase{"OnlyReleases", {"set", "3=0", "3=0"}, 0, 0, 0},
                      DrainCase{"UnknownCookieIsDropped", {"set", "6=9"}, 0, 0, 0},
                      DrainCase{"ZeroNeverClearsASlot", {"set", "4=5", "4=0"}, 0, 5, 0}),
    [](const ::testing::TestParamInfo<DrainCase>& tested) { return std::string(tested.param.name); });

TEST_F(ReaderTest, SlotsWithoutAUsageReadMinusOne) {
  AttachDevice();
  // A usage of 0 leaves that slot unconfigured.
  PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 0, 0);
  ASSERT_EQ(reader.Start(), 0);
  ASSERT_EQ(Devicesim({"press", "--kind", "1", "--direct", "5", "--rsln", "6"}).status, 0);
  ASSERT_EQ(reader.DrainQueue(), 0);
  EXPECT_EQ(ReaderAccess::KindValue(reader), 1);
  // The device did report 5 and 6, yet the slots read -1, which keeps "not configured" apart from
  // the 0 of "configured, nothing reported".
  EXPECT_EQ(ReaderAccess::DirectValue(reader), -1);
  EXPECT_EQ(ReaderAccess::RslnValue(reader), -1);
}

TEST_F(ReaderTest, DrainWithoutAQueueResetsTheSlotsAndFails) {
  PanelButtonReader reader(kDeviceVendorID, kDeviceProductID, 8, 9, 0);
  // Planted values make the reset visible: both must drop from 5 to 0 although the drain fails, so
  // stale values do not survive a failed drain.
  ReaderAccess::KindValue(reader) = 5;
  ReaderAccess::DirectValue(reader) = 5;
  EXPECT_EQ(reader.DrainQueue(), -1);
  EXPECT_EQ(ReaderAccess::KindValue(reader), 0);
  EXPECT_EQ(ReaderAccess::DirectValue(reader), 0);
  EXPECT_EQ(ReaderAccess::RslnValue(reader), -1);
}

}  // namespace
}  // namespace panel_test
