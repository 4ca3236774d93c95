// The udev backend in this process, against devices faked with umockdev:
// what it lists, how it hears of changes, and what it reads from a node.
#include <gtest/gtest.h>
#include <poll.h>

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <memory>
#include <vector>

#include "FakeUsbHid.h"
#include "Sandbox.h"
#include "iokit/udev/UdevBackend.h"

using namespace umockdev_support;
namespace iokit = platform::iokit;

namespace {

bool Readable(int fd) {
  pollfd waiter{fd, POLLIN, 0};
  return poll(&waiter, 1, 10000) == 1;
}

long Number(CFDictionaryRef dictionary, CFStringRef key) {
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key));
  long value = -1;
  if (number != nullptr) CFNumberGetValue(number, kCFNumberLongType, &value);
  return value;
}

class UdevBackendTest : public testing::Test {
 protected:
  // Waits for the watch to fire and takes in what it says.
  void Hear() {
    ASSERT_TRUE(Readable(watch->Descriptor()));
    watch->Acknowledge();
  }

  testing_support::LeakCheck leaks;
  Testbed testbed;
  std::unique_ptr<iokit::Backend> backend = iokit::MakeUdevBackend();
  std::unique_ptr<iokit::DeviceWatch> watch = backend->Watch();
};

}  // namespace

TEST_F(UdevBackendTest, ListsTheDeviceWithItsIdentityAndElements) {
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(backend->Devices().empty());
  FakeUsbHid panel = testbed.Add();
  Hear();
  std::vector<iokit::DevicePtr> devices = backend->Devices();
  ASSERT_EQ(devices.size(), 1u);
  CFDictionaryRef properties = devices[0]->properties.get();
  EXPECT_EQ(Number(properties, CFSTR("VendorID")), 0x2FB7);
  EXPECT_EQ(Number(properties, CFSTR("ProductID")), 0x0417);
  EXPECT_EQ(devices[0]->address, panel.node);
  // The outer collection of the panel's descriptor, with its two children.
  auto elements = static_cast<CFArrayRef>(CFDictionaryGetValue(properties, CFSTR("Elements")));
  ASSERT_NE(elements, nullptr);
  ASSERT_EQ(CFArrayGetCount(elements), 1);
  auto outer = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(elements, 0));
  auto children = static_cast<CFArrayRef>(CFDictionaryGetValue(outer, CFSTR("Elements")));
  ASSERT_NE(children, nullptr);
  EXPECT_EQ(CFArrayGetCount(children), 2);
}

TEST_F(UdevBackendTest, ARemoveEventHidesTheDeviceUntilItIsAddedAgain) {
  ASSERT_NE(watch, nullptr);
  FakeUsbHid panel = testbed.Add();
  Hear();
  std::vector<iokit::DevicePtr> before = backend->Devices();
  ASSERT_EQ(before.size(), 1u);
  // udev can announce a removal while the device's sysfs entries are still
  // there; the device is gone all the same.
  testbed.Announce(panel, "remove");
  Hear();
  EXPECT_TRUE(backend->Devices().empty());
  testbed.Announce(panel, "add");
  Hear();
  std::vector<iokit::DevicePtr> after = backend->Devices();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->key, before[0]->key);
}

TEST_F(UdevBackendTest, ReportsBecomeChangesUntilTheDeviceHangsUp) {
  FakeUsbHid panel = testbed.Add();
  std::vector<iokit::DevicePtr> devices = backend->Devices();
  ASSERT_EQ(devices.size(), 1u);
  std::unique_ptr<iokit::ElementStream> stream = backend->Open(*devices[0]);
  ASSERT_NE(stream, nullptr);

  ASSERT_TRUE(panel.Send(std::vector<uint8_t>{1, 0, 5}));
  ASSERT_TRUE(Readable(stream->Descriptor()));
  std::vector<iokit::ChangeBurst> bursts;
  EXPECT_TRUE(stream->Read(bursts));
  ASSERT_EQ(bursts.size(), 1u);
  ASSERT_EQ(bursts[0].size(), 2u);
  EXPECT_EQ(bursts[0][0].cookie, 3u);
  EXPECT_EQ(bursts[0][0].value, 1);
  EXPECT_EQ(bursts[0][1].cookie, 5u);
  EXPECT_EQ(bursts[0][1].value, 5);

  // Nothing waiting: still there, nothing read.
  bursts.clear();
  EXPECT_TRUE(stream->Read(bursts));
  EXPECT_TRUE(bursts.empty());

  panel.master.Reset();
  ASSERT_TRUE(Readable(stream->Descriptor()));
  EXPECT_FALSE(stream->Read(bursts));
}
