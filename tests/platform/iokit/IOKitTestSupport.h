// Shared pieces of the IOKit tests: a sandbox with the device simulator, and
// small wrappers that keep each test body to its point.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/hid/IOHIDLib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceSim.h"
#include "Sandbox.h"

namespace iokit_test {

// Every test gets its own runtime directory; devices it attached are detached
// at the end, and the leak check runs after that.
class DeviceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_support::DetachAllDevices();
    PlatformClearCallFailures();
  }

  testing_support::Sandbox sandbox;
};

inline CFMutableDictionaryRef UsbMatching(SInt32 vendor = 0x2FB7, SInt32 product = 0x0417) {
  CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
  CFNumberRef vendorNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendor);
  CFNumberRef productNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &product);
  CFDictionarySetValue(matching, CFSTR("idVendor"), vendorNumber);
  CFDictionarySetValue(matching, CFSTR("idProduct"), productNumber);
  CFRelease(vendorNumber);
  CFRelease(productNumber);
  return matching;
}

// Every object left in the iterator, each owned by the caller.
inline std::vector<io_object_t> Drain(io_iterator_t iterator) {
  std::vector<io_object_t> objects;
  for (io_object_t object = IOIteratorNext(iterator); object != 0; object = IOIteratorNext(iterator)) {
    objects.push_back(object);
  }
  return objects;
}

inline void ReleaseAll(const std::vector<io_object_t>& objects) {
  for (io_object_t object : objects) EXPECT_EQ(IOObjectRelease(object), kIOReturnSuccess);
}

inline SInt32 IntProperty(io_object_t entry, const char* key) {
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  CFTypeRef value = IORegistryEntryCreateCFProperty(entry, name, kCFAllocatorDefault, 0);
  CFRelease(name);
  SInt32 number = -1;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number);
  }
  if (value != nullptr) CFRelease(value);
  return number;
}

// The HID entry of the first matching device, owned by the caller; 0 when none.
inline io_service_t FirstHidEntry(mach_port_t master) {
  io_iterator_t devices = 0;
  if (IOServiceGetMatchingServices(master, UsbMatching(), &devices) != kIOReturnSuccess) return 0;
  io_service_t hid = 0;
  io_service_t device = IOIteratorNext(devices);
  if (device != 0) {
    io_iterator_t below = 0;
    IORegistryEntryCreateIterator(device, kIOServicePlane, kIORegistryIterateRecursively, &below);
    for (io_object_t entry : Drain(below)) {
      if (hid == 0 && IOObjectConformsTo(entry, "IOHIDDevice")) {
        hid = entry;
      } else {
        IOObjectRelease(entry);
      }
    }
    IOObjectRelease(below);
    IOObjectRelease(device);
  }
  IOObjectRelease(devices);
  return hid;
}

}  // namespace iokit_test
