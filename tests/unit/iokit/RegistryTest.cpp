// The registry as the device backend fills it: matching, iterators, classes,
// properties, and giving every handle back exactly once.
#include "IOKitTestSupport.h"

namespace iokit_test {
namespace {

using testing_support::AttachDevice;
using testing_support::LeakCheck;

class RegistryTest : public DeviceTest {};

TEST_F(RegistryTest, MatchingFindsTheAttachedDeviceWithItsTreeAndProperties) {
  // The second device has other identifiers, so a search that ignored them would find two devices
  // and fail the size check below.
  AttachDevice();
  AttachDevice({"--vendor", "0x1234", "--product", "0x5678"});
  LeakCheck leaks;
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  ASSERT_NE(master, 0u);

  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  std::vector<io_object_t> found = Drain(devices);
  ASSERT_EQ(found.size(), 1u);
  io_object_t device = found[0];
  EXPECT_TRUE(IOObjectConformsTo(device, "IOUSBDevice"));
  EXPECT_TRUE(IOObjectConformsTo(device, "IOService"));
  EXPECT_FALSE(IOObjectConformsTo(device, "IOHIDDevice"));
  EXPECT_EQ(IntProperty(device, "idVendor"), 0x2FB7);
  EXPECT_EQ(IntProperty(device, "idProduct"), 0x0417);

  // The children in the service plane, and all descendants.
  io_iterator_t children = 0;
  // With options 0 the iterator stays one level down and yields just the interface. The recursive
  // one below also yields the HID device under it, parent before child, which is why all[1] is the
  // HID device.
  ASSERT_EQ(IORegistryEntryCreateIterator(device, kIOServicePlane, 0, &children), KERN_SUCCESS);
  std::vector<io_object_t> direct = Drain(children);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_TRUE(IOObjectConformsTo(direct[0], "IOUSBInterface"));
  io_iterator_t below = 0;
  ASSERT_EQ(IORegistryEntryCreateIterator(device, kIOServicePlane, kIORegistryIterateRecursively, &below),
            KERN_SUCCESS);
  std::vector<io_object_t> all = Drain(below);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(IOObjectConformsTo(all[1], "IOHIDDevice"));
  EXPECT_EQ(IntProperty(all[1], "VendorID"), 0x2FB7);

  // A property obtained through a Create call belongs to the caller, hence the CFRelease. The USB
  // device has no "Elements", so the later call on it returns null and leaves nothing to release.
  CFTypeRef elements = IORegistryEntryCreateCFProperty(all[1], CFSTR("Elements"), kCFAllocatorDefault, 0);
  ASSERT_NE(elements, nullptr);
  EXPECT_EQ(CFGetTypeID(elements), CFArrayGetTypeID());
  CFRelease(elements);
  EXPECT_EQ(IORegistryEntryCreateCFProperty(device, CFSTR("Elements"), kCFAllocatorDefault, 0), nullptr);

  // The interface was reached through both iterators, and each handed out its own reference, so
  // both lists must be released. The iterators are objects too and are given back separately.
  ReleaseAll(all);
  ReleaseAll(direct);
  ReleaseAll(found);
  EXPECT_EQ(IOObjectRelease(below), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(children), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(devices), kIOReturnSuccess);
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), master), KERN_SUCCESS);
  leaks.CheckNothingLeaked();
}

TEST_F(RegistryTest, NothingMatchesWithoutADeviceOrWithOtherIdentifiers) {
  // Only the vendor is changed here, so one differing identifier must be enough to rule a device
  // out.
  AttachDevice({"--vendor", "0x1234"});
  LeakCheck leaks;
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  // A search without a match still succeeds and makes an iterator. It is merely empty, and it has
  // to be released like any other.
  EXPECT_EQ(IOIteratorNext(devices), 0u);
  EXPECT_EQ(IOObjectRelease(devices), kIOReturnSuccess);
  mach_port_deallocate(mach_task_self(), master);
  leaks.CheckNothingLeaked();
}

TEST_F(RegistryTest, HandlesAreGivenBackOnceAndNeverReused) {
  AttachDevice();
  LeakCheck leaks;
  const long before = PlatformLiveCount(PlatformResourceKind::IOObjects);
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  io_object_t device = IOIteratorNext(devices);
  ASSERT_NE(device, 0u);
  // The three new objects are the master port, the iterator and the device. The matching
  // dictionary is not among them, since the search consumed it.
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::IOObjects), before + 3);
  // A retain adds a reference to the same handle: the count goes from 1 to 2, back to 1 with the
  // first release, and to 0 with the second. From then on the handle is dead, so a third release
  // and a class test must both fail.
  EXPECT_EQ(IOObjectRetain(device), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(device), kIOReturnSuccess);
  EXPECT_TRUE(IOObjectConformsTo(device, "IOUSBDevice")) << "one reference is still held";
  EXPECT_EQ(IOObjectRelease(device), kIOReturnSuccess);
  EXPECT_NE(IOObjectRelease(device), kIOReturnSuccess) << "a second release must fail";
  EXPECT_FALSE(IOObjectConformsTo(device, "IOUSBDevice"));
  EXPECT_EQ(IOObjectRelease(devices), kIOReturnSuccess);
  EXPECT_EQ(IOObjectRelease(0), kIOReturnBadArgument);

  EXPECT_EQ(mach_port_deallocate(mach_task_self(), master), KERN_SUCCESS);
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), master), KERN_INVALID_NAME);
  mach_port_t next = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &next), KERN_SUCCESS);
  // The number just given back must not come round again, or a stale handle kept by a caller would
  // name a new object.
  EXPECT_NE(next, master);
  mach_port_deallocate(mach_task_self(), next);
  leaks.CheckNothingLeaked();
}

TEST_F(RegistryTest, FailingCallsLeaveOutputsAloneAndConsumeTheDictionary) {
  LeakCheck leaks;
  // The odd starting values 77 and 55 show whether a failing call wrote to its output; a zero
  // could not be told from a cleared one.
  mach_port_t master = 77;
  PlatformSetCallFails("IOMasterPort", true);
  EXPECT_NE(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  EXPECT_EQ(master, 77u);
  PlatformSetCallFails("IOMasterPort", false);

  PlatformSetCallFails("IOServiceMatching", true);
  EXPECT_EQ(IOServiceMatching("IOUSBDevice"), nullptr);
  PlatformSetCallFails("IOServiceMatching", false);

  io_iterator_t devices = 55;
  // The port number was not obtained from IOMasterPort, so the call is rejected. It must release
  // the matching dictionary even so: the test keeps no reference to it, and the leak check at the
  // end would count it.
  EXPECT_EQ(IOServiceGetMatchingServices(12345, UsbMatching(), &devices), kIOReturnBadArgument);
  EXPECT_EQ(devices, 55u);
  // A null iterator gives the same answer as an exhausted one.
  EXPECT_EQ(IOIteratorNext(0), 0u);
  leaks.CheckNothingLeaked();
}

}  // namespace
}  // namespace iokit_test
