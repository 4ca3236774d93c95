// USB HID devices faked with umockdev: the sysfs entries udev reads and a
// hidraw node, for the udev backend to find, open and read as it would a
// real device. The program under test must run under umockdev's preload
// library (umockdev-wrapper), which points /sys and /dev into the testbed
// named by UMOCKDEV_DIR; a child process inherits both.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PanelDescriptor.h"
#include "base/UniqueFd.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace umockdev_support {

using testing_support::kPanelDescriptor;

struct UsbHidSpec {
  uint16_t vendor = 0x2FB7;
  uint16_t product = 0x0417;
  std::vector<uint8_t> descriptor = kPanelDescriptor;
  // The node's mode when it is not the terminal's own (0: closed to all but
  // a process that may pass over file modes).
  std::optional<mode_t> nodeMode = std::nullopt;
};

// One faked device. Its hidraw node is a pseudo-terminal in raw mode: the
// test writes input reports into the master side, the program reads them
// from the node. A terminal is a byte stream where hidraw hands out one
// report per read, so a test writes the next report only once the program
// has acted on the last.
struct FakeUsbHid {
  std::string usbPath;     // sysfs path of the USB device
  std::string hidrawPath;  // sysfs path of the hidraw device
  std::string node;        // "/dev/hidrawN"
  std::string terminal;    // the terminal behind the node, as /proc shows an open descriptor of it
  platform::UniqueFd master;

  bool Send(std::span<const uint8_t> report) const;
};

class Testbed {
 public:
  // Makes the testbed and sets UMOCKDEV_DIR for this process (and so for the
  // children it starts from now on).
  Testbed();
  // Removes the testbed and unsets UMOCKDEV_DIR.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds a USB device with one interface, its HID device (holding the report
  // descriptor) and a hidraw node, and announces the hidraw device to udev
  // listeners only once all of it is in place, as udev does.
  FakeUsbHid Add(const UsbHidSpec& spec = {});
  // Announces the hidraw device's removal, then takes the whole device out
  // of sysfs. umockdev sends no "remove" by itself, and can only send one
  // for a device that is still there. The master side stays open, so that
  // a program that keeps the node open is not told by a hang-up.
  void Remove(const FakeUsbHid& device);
  // Announces an event for the hidraw device without changing anything.
  void Announce(const FakeUsbHid& device, const char* action);

 private:
  UMockdevTestbed* bed_ = nullptr;
  int added_ = 0;
};

// How many descriptors the process holds open on the device's node.
int OpenDescriptors(pid_t pid, const FakeUsbHid& device);

}  // namespace umockdev_support
