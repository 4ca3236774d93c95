// Notification ports: first-match notifications armed by draining, general
// interest with termination on removal, and their failure paths.
#include "ArrivalWatcher.h"
#include "IOKitTestSupport.h"

namespace iokit_test {
namespace {

using testing_support::AttachDevice;
using testing_support::Devicesim;
using testing_support::LeakCheck;
using testing_support::RunLoopBriefly;
using testing_support::RunLoopUntil;

// Records every callback; the matching callback drains (and so re-arms) the
// iterator only when asked to.
struct Recorder {
  int matchCalls = 0;
  bool drainOnMatch = true;
  // Each entry is a reference taken from the iterator, so the test that owns the recorder has to
  // release it.
  std::vector<io_object_t> arrived;
  std::vector<natural_t> messages;
  // Kept only for comparison with a known device; the recorder takes no reference through it.
  io_service_t lastService = 0;

  // The callback is a plain function, so the recorder travels as the refcon pointer and must
  // outlive the registration.
  static void OnMatch(void* refcon, io_iterator_t iterator) {
    auto* self = static_cast<Recorder*>(refcon);
    self->matchCalls++;
    if (!self->drainOnMatch) return;
    for (io_object_t object : Drain(iterator)) self->arrived.push_back(object);
  }
  static void OnInterest(void* refcon, io_service_t service, natural_t message, void*) {
    auto* self = static_cast<Recorder*>(refcon);
    self->messages.push_back(message);
    self->lastService = service;
  }
};

// Gives each test a master port and a notification port whose source is on the current run loop.
// Callbacks therefore arrive only while a test runs that loop, on the test's own thread.
class NotificationTest : public DeviceTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
    port = IONotificationPortCreate(master);
    ASSERT_NE(port, nullptr);
    // The source belongs to the port and is only borrowed here, so destroying the port is enough
    // and nothing releases the source.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
  }
  void TearDown() override {
    // The port goes before the base class detaches the devices. The recorders are locals of the
    // test body and are gone by now, so a removal message delivered later would reach a dead
    // pointer.
    IONotificationPortDestroy(port);
    mach_port_deallocate(mach_task_self(), master);
    DeviceTest::TearDown();
  }

  io_iterator_t AddFirstMatch(Recorder& recorder) {
    io_iterator_t iterator = 0;
    // The call consumes the matching dictionary, so it is not released here. The returned iterator
    // belongs to the caller, and the notification stays unarmed until that iterator has been
    // drained.
    EXPECT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, UsbMatching(), Recorder::OnMatch,
                                               &recorder, &iterator),
              kIOReturnSuccess);
    return iterator;
  }

  mach_port_t master = 0;
  IONotificationPortRef port = nullptr;
};

TEST_F(NotificationTest, ArrivalIsReportedOnceArmedAndRemovalTerminatesInterest) {
  AttachDevice({"--vendor", "0x1111"});  // never matches
  Recorder recorder;
  io_iterator_t iterator = AddFirstMatch(recorder);
  EXPECT_TRUE(Drain(iterator).empty());  // arms the notification

  std::string id = AttachDevice();
  ASSERT_TRUE(RunLoopUntil([&] { return recorder.arrived.size() == 1; }));
  EXPECT_EQ(recorder.matchCalls, 1);
  // The recorder drained this object in its callback, so the test now owns the reference and gives
  // it back at the end.
  io_object_t device = recorder.arrived[0];
  EXPECT_EQ(IntProperty(device, "idVendor"), 0x2FB7);

  io_object_t interest = 0;
  ASSERT_EQ(
      IOServiceAddInterestNotification(port, device, kIOGeneralInterest, Recorder::OnInterest, &recorder, &interest),
      kIOReturnSuccess);
  // Any other message reaches the callback with its own type.
  ASSERT_EQ(Devicesim({"message", "0xE0000020", "--id", id}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return recorder.messages.size() == 1; }));
  EXPECT_EQ(recorder.messages[0], 0xE0000020u);

  ASSERT_EQ(Devicesim({"detach", "--id", id}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return recorder.messages.size() == 2; }));
  EXPECT_EQ(recorder.messages[1], kIOMessageServiceIsTerminated);
  EXPECT_EQ(recorder.lastService, device);
  // A few more turns of the loop give a second termination message the chance to arrive before the
  // count is checked.
  RunLoopBriefly();
  EXPECT_EQ(recorder.messages.size(), 2u) << "termination is delivered once";
  // The removal must not count as a match: the one call is still the arrival.
  EXPECT_EQ(recorder.matchCalls, 1);

  // Three separate references are owed: the interest notification, the device taken from the
  // iterator, and the iterator itself.
  EXPECT_EQ(IOObjectRelease(interest), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(device), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
}

TEST_F(NotificationTest, UnarmedNotificationKeepsArrivalsInItsIterator) {
  AttachDevice({"--name", "early"});
  Recorder recorder;
  io_iterator_t iterator = AddFirstMatch(recorder);
  // The device attached before the notification is in the iterator already;
  // not draining it leaves the notification unarmed.
  AttachDevice({"--name", "late"});
  RunLoopBriefly();
  // The loop has run and the late device is attached, yet no callback may come while the iterator
  // has not been emptied.
  EXPECT_EQ(recorder.matchCalls, 0);
  std::vector<io_object_t> both = Drain(iterator);
  // The early device was there at registration and the late one joined while unarmed, which makes
  // two. Draining them arms the notification.
  EXPECT_EQ(both.size(), 2u);
  ReleaseAll(both);

  // Now armed: the next arrival is reported.
  AttachDevice({"--name", "third"});
  ASSERT_TRUE(RunLoopUntil([&] { return recorder.arrived.size() == 1; }));
  ReleaseAll(recorder.arrived);
  EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
}

TEST_F(NotificationTest, ReleasedNotificationsAndDestroyedPortsStaySilent) {
  Recorder recorder;
  io_iterator_t iterator = AddFirstMatch(recorder);
  // No device is attached yet, so this drain gives nothing and serves to arm the notification.
  // Without it the silence below would prove nothing, since an unarmed notification is silent
  // anyway.
  Drain(iterator);
  // Releasing the iterator ends the registration although the port lives on until TearDown.
  EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
  AttachDevice();
  RunLoopBriefly();
  EXPECT_EQ(recorder.matchCalls, 0);
}

TEST_F(NotificationTest, EveryHandleAndObjectIsGivenBack) {
  LeakCheck leaks;
  {
    // The fixture's own port stays open until TearDown, so this test makes its own handles and
    // gives all of them back before the leak check.
    mach_port_t ownMaster = 0;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &ownMaster), KERN_SUCCESS);
    IONotificationPortRef ownPort = IONotificationPortCreate(ownMaster);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(ownPort), kCFRunLoopDefaultMode);
    Recorder recorder;
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(ownPort, kIOFirstMatchNotification, UsbMatching(), Recorder::OnMatch,
                                               &recorder, &iterator),
              kIOReturnSuccess);
    Drain(iterator);
    std::string id = AttachDevice();
    ASSERT_TRUE(RunLoopUntil([&] { return recorder.arrived.size() == 1; }));
    io_object_t interest = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(ownPort, recorder.arrived[0], kIOGeneralInterest, Recorder::OnInterest,
                                               &recorder, &interest),
              kIOReturnSuccess);
    // The order the watcher uses: port first, then the notifications.
    IONotificationPortDestroy(ownPort);
    // The iterator and the interest notification outlive the port as handles, so releasing them
    // after its destruction must still succeed.
    EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
    EXPECT_EQ(IOObjectRelease(interest), kIOReturnSuccess);
    ReleaseAll(recorder.arrived);
    mach_port_deallocate(mach_task_self(), ownMaster);
    Devicesim({"detach", "--id", id});
  }
  leaks.CheckNothingLeaked();
}

TEST_F(NotificationTest, ArrivalsAndRemovalsKeepNothingOnceEveryObjectIsGivenBack) {
  testing_support::ArrivalWatcher watcher;
  ASSERT_TRUE(watcher.started());
  // The counts are read at the start of each cycle, so each wait is for this cycle's own arrival
  // and removal.
  auto cycle = [&] {
    const int arrivals = watcher.arrivals();
    const int removals = watcher.removals();
    std::string id = AttachDevice();
    ASSERT_TRUE(RunLoopUntil([&] { return watcher.arrivals() == arrivals + 1; }));
    ASSERT_EQ(Devicesim({"detach", "--id", id}).status, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return watcher.removals() == removals + 1; }));
  };
  // The first cycle may leave what the layer keeps once per process.
  cycle();
  LeakCheck leaks;
  // A fatal failure inside the lambda leaves only the lambda, so the loop asks for it and stops
  // instead of waiting through the remaining cycles.
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) cycle();
  // One warm-up cycle and 20 counted ones make 21 arrivals, each reported once.
  EXPECT_EQ(watcher.arrivals(), 21);
  // The notification is still registered, and it holds nothing of the
  // devices that came and went.
  leaks.CheckNothingLeaked();
}

TEST_F(NotificationTest, RefusedRegistrationsChangeNothing) {
  AttachDevice();
  LeakCheck leaks;
  Recorder recorder;
  // The odd starting value shows whether a refused call writes to its output.
  io_iterator_t iterator = 99;
  PlatformSetCallFails("IOServiceAddMatchingNotification", true);
  EXPECT_NE(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, UsbMatching(), Recorder::OnMatch,
                                             &recorder, &iterator),
            kIOReturnSuccess);
  EXPECT_EQ(iterator, 99u);
  PlatformSetCallFails("IOServiceAddMatchingNotification", false);
  // The injected failure is off again, so this call is refused for its notification type. The
  // dictionary is handed over here too, and the test does not release it, so a refused call has to
  // consume it as well.
  EXPECT_NE(IOServiceAddMatchingNotification(port, "IOServiceTerminate", UsbMatching(), Recorder::OnMatch, &recorder,
                                             &iterator),
            kIOReturnSuccess);

  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), kIOReturnSuccess);
  io_object_t device = IOIteratorNext(devices);
  // As with the iterator above, 42 must still be there after the refusal.
  io_object_t interest = 42;
  PlatformSetCallFails("IOServiceAddInterestNotification", true);
  EXPECT_NE(
      IOServiceAddInterestNotification(port, device, kIOGeneralInterest, Recorder::OnInterest, &recorder, &interest),
      kIOReturnSuccess);
  EXPECT_EQ(interest, 42u);
  PlatformSetCallFails("IOServiceAddInterestNotification", false);
  // These two are the test's own references and have to go before the count is taken.
  IOObjectRelease(device);
  IOObjectRelease(devices);
  leaks.CheckNothingLeaked();
}

}  // namespace
}  // namespace iokit_test
