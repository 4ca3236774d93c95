// The plug-in, the HID device interface and the queue: a bounded queue fed by
// the device's value changes, underrun when empty, an event source that calls
// the callout on the loop's thread, and everything given back once.
#include "IOKitTestSupport.h"

namespace iokit_test {
namespace {

using testing_support::AttachDevice;
using testing_support::Devicesim;
using testing_support::LeakCheck;
using testing_support::RunLoopBriefly;
using testing_support::RunLoopUntil;

// The default device's elements: kind 3, direct 4, rsln 5, an output 6.
constexpr IOHIDElementCookie kKind = 3;
constexpr IOHIDElementCookie kDirect = 4;

// Counts the calls of the queue's callout and keeps the last sender. The recorder arrives as
// refcon, while target is expected to be null because the tests register it that way.
struct Callouts {
  int count = 0;
  void* lastSender = nullptr;
  static void Callout(void* target, IOReturn result, void* refcon, void* sender) {
    auto* self = static_cast<Callouts*>(refcon);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(result, kIOReturnSuccess);
    self->count++;
    self->lastSender = sender;
  }
};

// Brings up the whole chain from the device through its HID entry and plug-in to the device
// interface and an allocated queue. TearDown takes it apart in the opposite direction. The
// interfaces are pointers to function tables, so every call passes the interface itself as its
// first argument.
class QueueTest : public DeviceTest {
 protected:
  void SetUp() override {
    id = AttachDevice();
    // The count starts after the device is attached, because the device is detached only after the
    // check in TearDown.
    leaks = std::make_unique<LeakCheck>();
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
    io_service_t hid = FirstHidEntry(master);
    ASSERT_NE(hid, 0u);
    IOCFPlugInInterface** plugIn = nullptr;
    SInt32 score = -1;
    ASSERT_EQ(
        IOCreatePlugInInterfaceForService(hid, kIOHIDDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
        kIOReturnSuccess);
    // The plug-in has to work without this reference, which the test owned since FirstHidEntry.
    IOObjectRelease(hid);
    // The device interface comes with a reference of its own, so the plug-in can be released right
    // after this and the device stays usable.
    ASSERT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOHIDDeviceInterfaceID),
                                        reinterpret_cast<LPVOID*>(&device)),
              S_OK);
    (*plugIn)->Release(plugIn);
    ASSERT_EQ((*device)->open(device, 0), kIOReturnSuccess);
    // This only allocates the queue object. It has no depth and takes no elements until create is
    // called.
    queue = (*device)->allocQueue(device);
    ASSERT_NE(queue, nullptr);
  }

  // Sets up the queue as the panel reader does, with the given depth and
  // elements, its source in the current loop.
  void StartQueue(UInt32 depth, std::vector<IOHIDElementCookie> cookies) {
    // The order matters: create must come before start, and start comes last so that the elements,
    // the source and the callout are in place before the first change is queued.
    ASSERT_EQ((*queue)->create(queue, 0, depth), kIOReturnSuccess);
    for (IOHIDElementCookie cookie : cookies) ASSERT_EQ((*queue)->addElement(queue, cookie, 0), kIOReturnSuccess);
    ASSERT_EQ((*queue)->createAsyncEventSource(queue, &source), kIOReturnSuccess);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    // The callouts member is the refcon. It belongs to the fixture and so stays valid until the
    // source has been removed in TearDown.
    ASSERT_EQ((*queue)->setEventCallout(queue, Callouts::Callout, nullptr, &callouts), kIOReturnSuccess);
    ASSERT_EQ((*queue)->start(queue), kIOReturnSuccess);
  }

  void TearDown() override {
    // SetUp can stop halfway at a failed assertion, so each part is taken down only if it was
    // reached.
    if (queue != nullptr) {
      (*queue)->stop(queue);
      // The source is null in tests that do not use StartQueue. Where it exists, creating it gave
      // the fixture a reference, which is released here after the loop has let go of it.
      if (source != nullptr) {
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
        CFRelease(source);
      }
      (*queue)->dispose(queue);
      (*queue)->Release(queue);
    }
    if (device != nullptr) {
      (*device)->close(device);
      (*device)->Release(device);
    }
    if (master != 0) mach_port_deallocate(mach_task_self(), master);
    // The check stands between the last release and the base class, which detaches the device that
    // was there before the count began.
    if (leaks) leaks->CheckNothingLeaked();
    DeviceTest::TearDown();
  }

  // Reads until the queue reports anything but success, which for an empty queue is an underrun.
  // Events keep the order in which they came out.
  std::vector<IOHIDEventStruct> TakeAll() {
    std::vector<IOHIDEventStruct> events;
    IOHIDEventStruct event{};
    while ((*queue)->getNextEvent(queue, &event, 0, 0) == kIOReturnSuccess) events.push_back(event);
    return events;
  }

  std::string id;
  std::unique_ptr<LeakCheck> leaks;
  mach_port_t master = 0;
  IOHIDDeviceInterface** device = nullptr;
  IOHIDQueueInterface** queue = nullptr;
  CFRunLoopSourceRef source = nullptr;
  Callouts callouts;
};

TEST_F(QueueTest, SourceCallsTheCalloutAndEventsComeOutInOrder) {
  StartQueue(8, {kKind, kDirect});
  // Four values are set, but 6 was not added to the queue, so three events remain: 3=1, 4=2 and
  // 3=0.
  ASSERT_EQ(Devicesim({"set", "3=1", "4=2", "6=9", "3=0"}).status, 0);
  // Waits for the first callout and not for three, since one callout may stand for several queued
  // events.
  ASSERT_TRUE(RunLoopUntil([&] { return callouts.count > 0; }));
  EXPECT_EQ(callouts.lastSender, queue);

  std::vector<IOHIDEventStruct> events = TakeAll();
  ASSERT_EQ(events.size(), 3u) << "the output element 6 is not in the queue";
  EXPECT_EQ(events[0].elementCookie, kKind);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_EQ(events[1].elementCookie, kDirect);
  EXPECT_EQ(events[1].value, 2);
  EXPECT_EQ(events[2].value, 0);
  // Two changes made by one command may carry the same time, so equal timestamps are accepted.
  EXPECT_LE(events[0].timestamp, events[2].timestamp);
  EXPECT_EQ(events[0].longValueSize, 0u);
}

TEST_F(QueueTest, EmptyQueueUnderruns) {
  StartQueue(8, {kKind});
  IOHIDEventStruct event{};
  // The marker value shows whether a read from the empty queue writes to the record.
  event.value = 1234;
  EXPECT_EQ((*queue)->getNextEvent(queue, &event, 0, 0), kIOReturnUnderrun);
  EXPECT_EQ(event.value, 1234) << "the record is untouched when nothing is there";
}

TEST_F(QueueTest, DepthBoundsTheQueueKeepingTheOldest) {
  StartQueue(2, {kKind});
  // With a depth of 2 the values 1 and 2 fill the queue, and 3 and 4 are dropped instead of
  // pushing the older ones out.
  ASSERT_EQ(Devicesim({"set", "3=1", "3=2", "3=3", "3=4"}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return callouts.count > 0; }));
  std::vector<IOHIDEventStruct> events = TakeAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_EQ(events[1].value, 2);
}

TEST_F(QueueTest, ChangesBeforeStartOrAfterStopAreNotQueued) {
  // This test sets up neither source nor callout and does not run the loop, so reading the queue
  // alone has to bring in the changes.
  ASSERT_EQ((*queue)->create(queue, 0, 8), kIOReturnSuccess);
  ASSERT_EQ((*queue)->addElement(queue, kKind, 0), kIOReturnSuccess);
  // The queue exists and knows the element but has not been started, so the value 5 must not turn
  // up later.
  ASSERT_EQ(Devicesim({"set", "3=5"}).status, 0);
  ASSERT_EQ((*queue)->start(queue), kIOReturnSuccess);
  EXPECT_TRUE(TakeAll().empty());
  ASSERT_EQ(Devicesim({"set", "3=6"}).status, 0);
  std::vector<IOHIDEventStruct> events = TakeAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, 6);
  ASSERT_EQ((*queue)->stop(queue), kIOReturnSuccess);
  ASSERT_EQ(Devicesim({"set", "3=7"}).status, 0);
  EXPECT_TRUE(TakeAll().empty());
}

TEST_F(QueueTest, RemovedDeviceEndsTheSourceQuietly) {
  StartQueue(8, {kKind});
  ASSERT_EQ(Devicesim({"detach", "--id", id}).status, 0);
  // The removal shows as the source becoming invalid. It must not look like an event, so the
  // callout count stays at 0.
  ASSERT_TRUE(RunLoopUntil([&] { return !CFRunLoopSourceIsValid(source); }));
  EXPECT_EQ(callouts.count, 0);
  IOHIDEventStruct event{};
  // A read after the removal gives the same underrun as any empty queue, not an error of its own.
  EXPECT_EQ((*queue)->getNextEvent(queue, &event, 0, 0), kIOReturnUnderrun);
}

TEST_F(QueueTest, RefusedCallsReportErrors) {
  struct Case {
    const char* call;
    int step;  // the step that must fail: 0 create, 1 setEventCallout, 2 start
  };
  // Each round makes one call fail and still runs all three. With create refused, start fails too;
  // with setEventCallout refused, start succeeds; with start refused, only start fails.
  for (Case c : {Case{"create", 0}, Case{"setEventCallout", 1}, Case{"start", 2}}) {
    SCOPED_TRACE(c.call);
    PlatformSetCallFails(c.call, true);
    IOReturn created = (*queue)->create(queue, 0, 8);
    IOReturn callout = (*queue)->setEventCallout(queue, Callouts::Callout, nullptr, &callouts);
    IOReturn started = (*queue)->start(queue);
    EXPECT_EQ(created != kIOReturnSuccess, c.step == 0);
    EXPECT_EQ(callout != kIOReturnSuccess, c.step == 1);
    // Start needs a created queue, and fails when refused itself.
    EXPECT_EQ(started != kIOReturnSuccess, c.step != 1);
    // The switch goes off and dispose undoes create, so the next round begins with a queue that
    // has not been created.
    PlatformSetCallFails(c.call, false);
    (*queue)->dispose(queue);
  }
  // Without create there is no source either.
  CFRunLoopSourceRef none = nullptr;
  // The last round ended with dispose, so the queue is uncreated again and the output pointer must
  // stay null.
  EXPECT_NE((*queue)->createAsyncEventSource(queue, &none), kIOReturnSuccess);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ((*queue)->getAsyncEventSource(queue), nullptr);
}

TEST_F(QueueTest, PlugInAndDeviceRefuseWhatTheyDoNotOffer) {
  // The fixture's queue was allocated in SetUp and is not affected by this switch.
  PlatformSetCallFails("allocQueue", true);
  EXPECT_EQ((*device)->allocQueue(device), nullptr);
  PlatformSetCallFails("allocQueue", false);

  io_service_t hid = FirstHidEntry(master);
  IOCFPlugInInterface** plugIn = nullptr;
  SInt32 score = 0;
  PlatformSetCallFails("IOCreatePlugInInterfaceForService", true);
  EXPECT_NE(
      IOCreatePlugInInterfaceForService(hid, kIOHIDDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
      kIOReturnSuccess);
  EXPECT_EQ(plugIn, nullptr);
  PlatformSetCallFails("IOCreatePlugInInterfaceForService", false);
  // A plug-in of another type is not offered.
  EXPECT_EQ(IOCreatePlugInInterfaceForService(hid, kIOCFPlugInInterfaceID, kIOCFPlugInInterfaceID, &plugIn, &score),
            kIOReturnUnsupported);
  ASSERT_EQ(
      IOCreatePlugInInterfaceForService(hid, kIOHIDDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score),
      kIOReturnSuccess);
  LPVOID other = nullptr;
  // The plug-in type is not an interface that can be asked for, so the query is refused and the
  // output stays null.
  EXPECT_EQ((*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOHIDDeviceUserClientTypeID), &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Release returns the references left. A count of 0 shows that the refused query did not add
  // one.
  EXPECT_EQ((*plugIn)->Release(plugIn), 0u);
  IOObjectRelease(hid);

  // The device interface refuses to open once the device is gone.
  (*device)->close(device);
  // The interface was closed first, so the open below fails because the device is gone and not
  // because it is already open. TearDown closes it once more and ignores the result.
  ASSERT_EQ(Devicesim({"detach", "--id", id}).status, 0);
  EXPECT_EQ((*device)->open(device, 0), kIOReturnNoDevice);
}

TEST(UUIDTest, ConstantsAreSharedAndCarryTheirBytes) {
  // This compares pointers, so both uses of the constant have to yield the same object and not
  // merely equal ones.
  EXPECT_EQ(kIOHIDDeviceInterfaceID, kIOHIDDeviceInterfaceID);
  CFUUIDBytes bytes = CFUUIDGetUUIDBytes(kIOCFPlugInInterfaceID);
  // The first and the last byte together show that the bytes are kept in order.
  EXPECT_EQ(bytes.byte0, 0xC2);
  EXPECT_EQ(bytes.byte15, 0x6F);
  // The copy is a created object and is released below, while the constants are shared and are
  // not. Equality goes through CFEqual, as the copy need not be the same object.
  CFUUIDRef copy = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes);
  EXPECT_TRUE(CFEqual(copy, kIOCFPlugInInterfaceID));
  EXPECT_FALSE(CFEqual(copy, kIOHIDDeviceUserClientTypeID));
  CFRelease(copy);
}

}  // namespace
}  // namespace iokit_test
