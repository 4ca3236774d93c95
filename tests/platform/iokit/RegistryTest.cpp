// The registry as the device backend fills it: matching, iterators, classes,
// properties, and giving every handle back exactly once.
#include <unistd.h>

#include "IOKitTestSupport.h"
#include "NestedPlist.h"
#include "prefs/Plist.h"

namespace iokit_test {
namespace {

using testing_support::AttachDevice;
using testing_support::LeakCheck;

// Drives the IOKit calls against descriptions of devices attached to the test's runtime directory,
// and checks both the results and the handles. A typical test attaches its devices first, then
// starts a LeakCheck, gets a master port, matches into an iterator and drains that into object
// handles. The port, the iterator and each drained object are separate references, so a test must
// release all of them before CheckNothingLeaked runs as its last step.
class RegistryTest : public DeviceTest {};

TEST_F(RegistryTest, MatchingFindsTheAttachedDeviceWithItsTreeAndProperties) {
  AttachDevice();
  // This second device differs in vendor and product, so the single match below shows that the
  // matching dictionary really filters.
  AttachDevice({"--vendor", "0x1234", "--product", "0x5678"});
  LeakCheck leaks;
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  ASSERT_NE(master, 0u);

  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  std::vector<io_object_t> found = Drain(devices);
  // An assertion rather than an expectation, because found[0] is read next.
  ASSERT_EQ(found.size(), 1u);
  io_object_t device = found[0];
  EXPECT_TRUE(IOObjectConformsTo(device, "IOUSBDevice"));
  EXPECT_TRUE(IOObjectConformsTo(device, "IOService"));
  // Conformance follows the object's own class and its superclasses, not its children: the HID
  // device further down the tree does not make the USB device conform.
  EXPECT_FALSE(IOObjectConformsTo(device, "IOHIDDevice"));
  EXPECT_EQ(IntProperty(device, "idVendor"), 0x2FB7);
  EXPECT_EQ(IntProperty(device, "idProduct"), 0x0417);

  // The children in the service plane, and all descendants.
  io_iterator_t children = 0;
  ASSERT_EQ(IORegistryEntryCreateIterator(device, kIOServicePlane, 0, &children), KERN_SUCCESS);
  std::vector<io_object_t> direct = Drain(children);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_TRUE(IOObjectConformsTo(direct[0], "IOUSBInterface"));
  io_iterator_t below = 0;
  ASSERT_EQ(IORegistryEntryCreateIterator(device, kIOServicePlane, kIORegistryIterateRecursively, &below),
            KERN_SUCCESS);
  std::vector<io_object_t> all = Drain(below);
  // The recursive walk yields the interface and the HID device beneath it, parent before child, so
  // all[1] is the grandchild that the one-level iterator above did not return.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(IOObjectConformsTo(all[1], "IOHIDDevice"));
  EXPECT_EQ(IntProperty(all[1], "VendorID"), 0x2FB7);

  CFTypeRef elements = IORegistryEntryCreateCFProperty(all[1], CFSTR("Elements"), kCFAllocatorDefault, 0);
  ASSERT_NE(elements, nullptr);
  EXPECT_EQ(CFGetTypeID(elements), CFArrayGetTypeID());
  // A Create call hands over a reference, so the array has to be released here or the leak check
  // at the end would count it.
  CFRelease(elements);
  // The property sits on the HID object only. Asking the USB device for it gives null, with
  // nothing to release.
  EXPECT_EQ(IORegistryEntryCreateCFProperty(device, CFSTR("Elements"), kCFAllocatorDefault, 0), nullptr);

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
  AttachDevice({"--vendor", "0x1234"});
  LeakCheck leaks;
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  // A search without a match still succeeds and hands out an iterator. It is merely empty, and it
  // must be released like a full one.
  EXPECT_EQ(IOIteratorNext(devices), 0u);
  EXPECT_EQ(IOObjectRelease(devices), kIOReturnSuccess);
  mach_port_deallocate(mach_task_self(), master);
  leaks.CheckNothingLeaked();
}

TEST_F(RegistryTest, HandlesAreGivenBackOnceAndNeverReused) {
  AttachDevice();
  LeakCheck leaks;
  // Taken before the master port is requested, so that the port is part of the difference checked
  // below.
  const long before = PlatformLiveCount(PlatformResourceKind::IOObjects);
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  io_object_t device = IOIteratorNext(devices);
  ASSERT_NE(device, 0u);
  // The three new handles are the master port, the iterator and the device.
  EXPECT_EQ(PlatformLiveCount(PlatformResourceKind::IOObjects), before + 3);
  // The references on the device go from one to two here, back to one, then to zero. The handle
  // must work at one and be refused from zero on.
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
  // A new port gets a name other than the one just given up, so a stale copy of the old name
  // cannot reach the new port by accident.
  EXPECT_NE(next, master);
  mach_port_deallocate(mach_task_self(), next);
  leaks.CheckNothingLeaked();
}

TEST_F(RegistryTest, FailingCallsLeaveOutputsAloneAndConsumeTheDictionary) {
  LeakCheck leaks;
  // 77 here and 55 below are arbitrary marks: if a failing call wrote to its output, the mark
  // would be gone.
  mach_port_t master = 77;
  PlatformSetCallFails("IOMasterPort", true);
  EXPECT_NE(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  EXPECT_EQ(master, 77u);
  // The switch stays on until it is turned off, so each one is reset before the next step.
  PlatformSetCallFails("IOMasterPort", false);

  PlatformSetCallFails("IOServiceMatching", true);
  EXPECT_EQ(IOServiceMatching("IOUSBDevice"), nullptr);
  PlatformSetCallFails("IOServiceMatching", false);

  io_iterator_t devices = 55;
  // 12345 is no master port. The matching dictionary is used up even when the call fails, so the
  // test does not release it, and a dictionary left behind would show up in the leak check.
  EXPECT_EQ(IOServiceGetMatchingServices(12345, UsbMatching(), &devices), kIOReturnBadArgument);
  EXPECT_EQ(devices, 55u);
  EXPECT_EQ(IOIteratorNext(0), 0u);
  leaks.CheckNothingLeaked();
}

// A device description is a property list in the runtime directory; one
// nested deeper than the layer reads is not a device (as one that does not
// parse is not), and reading it harms neither the reader nor the devices
// beside it. Each of the two deep ones crashed the reader.
TEST_F(RegistryTest, DescriptionsNestedTooDeeplyAreNoDevicesAndHarmNoOther) {
  AttachDevice();
  const std::string folder = sandbox.runtime() + "/devices";
  // Gives every description the vendor and product of the default device, so the nesting depth
  // alone decides whether one is found.
  auto describe = [&](const char* id) {
    return std::vector<testing_support::PlistEntry>{{"ID", std::string(id)},
                                                    {"Instance", std::string("1")},
                                                    {"PID", static_cast<int64_t>(getpid())},
                                                    {"VendorID", int64_t{0x2FB7}},
                                                    {"ProductID", int64_t{0x0417}}};
  };
  const std::pair<std::string, std::string> descriptions[] = {
      {"deepxml", testing_support::NestedXmlPlist(200000, describe("deepxml"))},
      {"deepbinary", testing_support::NestedBinaryPlist(35000, describe("deepbinary"))},
      {"pastlimit", testing_support::NestedBinaryPlist(platform::prefs::kMaxNesting + 1, describe("pastlimit"))},
      // A description as deep as the layer reads is a device.
      {"atlimit", testing_support::NestedXmlPlist(platform::prefs::kMaxNesting, describe("atlimit"))},
  };
  for (const auto& [id, bytes] : descriptions) {
    // The bytes go to a temporary name first and are then renamed. A rename within one directory
    // is atomic, so a reader of the final name sees the whole description or none.
    testing_support::WriteFile(folder + "/." + id + ".new", bytes, 0600);
    ASSERT_EQ(rename((folder + "/." + id + ".new").c_str(), (folder + "/" + id + ".plist").c_str()), 0);
  }

  LeakCheck leaks;
  mach_port_t master = 0;
  ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), KERN_SUCCESS);
  io_iterator_t devices = 0;
  ASSERT_EQ(IOServiceGetMatchingServices(master, UsbMatching(), &devices), KERN_SUCCESS);
  std::vector<io_object_t> found = Drain(devices);
  // One is the device attached at the start and the other is "atlimit". The remaining three
  // descriptions are passed over without making the search fail.
  EXPECT_EQ(found.size(), 2u);
  ReleaseAll(found);
  EXPECT_EQ(IOObjectRelease(devices), kIOReturnSuccess);
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), master), KERN_SUCCESS);
  leaks.CheckNothingLeaked();
}

}  // namespace
}  // namespace iokit_test
