/*
 * Builds fake USB HID devices in an umockdev testbed, with a pseudo-terminal playing each hidraw
 * node. Add creates the chain of USB device, interface, HID device and hidraw device, and
 * announces the last only once its descriptor and node are in place. Send then writes reports into
 * the terminal's master side, which the program under test reads from the other end. Remove and
 * Announce send notices for the same hidraw path, and OpenDescriptors tells whether a process has
 * the terminal open.
 */
#include "FakeUsbHid.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace umockdev_support {

namespace {

// Pads to four lower-case digits: 0x1a2 becomes "01a2".
std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// Takes a string that umockdev allocated.
std::string Take(gchar* text) {
  std::string taken = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  return taken;
}

}  // namespace

// A short write counts as a failure, because the reader would get only part of the report.
bool FakeUsbHid::Send(std::span<const uint8_t> report) const {
  return write(master.get(), report.data(), report.size()) == static_cast<ssize_t>(report.size());
}

Testbed::Testbed() : bed_(umockdev_testbed_new()) {}

Testbed::~Testbed() { g_object_unref(bed_); }

// The running number keeps ports, names and nodes distinct, and it is not reused after Remove. The
// first device is port 1-1 with devnum 2 and node hidraw0. On a terminal or link failure the test
// is marked failed, but a device is still returned.
FakeUsbHid Testbed::Add(const UsbHidSpec& spec) {
  const int number = added_++;
  const std::string vendor = Hex4(spec.vendor);
  const std::string product = Hex4(spec.product);
  const std::string devnum = std::to_string(number + 2);
  const std::string port = "1-" + std::to_string(number + 1);
  FakeUsbHid device;

  // umockdev announces each device as it adds it; the program listens for
  // hidraw devices only, so these three announcements tell it nothing.
  device.usbPath = Take(umockdev_testbed_add_device(bed_, "usb", port.c_str(), nullptr,  //
                                                    "idVendor", vendor.c_str(), "idProduct", product.c_str(), "devnum",
                                                    devnum.c_str(), "product", "Z417-Z619 Series", nullptr, "DEVTYPE",
                                                    "usb_device", nullptr));
  std::string interface = Take(umockdev_testbed_add_device(bed_, "usb", (port + ":1.0").c_str(), device.usbPath.c_str(),
                                                           "bInterfaceClass", "03", nullptr,  //
                                                           "DEVTYPE", "usb_interface", nullptr));
  // The first device with vendor 0x1234 and product 0xab is named 0003:1234:00ab.0001.
  const std::string hidName = "0003:" + vendor + ":" + product + "." + Hex4(static_cast<uint16_t>(number + 1));
  std::string hid =
      Take(umockdev_testbed_add_device(bed_, "hid", hidName.c_str(), interface.c_str(), nullptr, nullptr));
  std::vector<uint8_t> descriptor = spec.descriptor;
  umockdev_testbed_set_attribute_binary(bed_, hid.c_str(), "report_descriptor", descriptor.data(),
                                        static_cast<gint>(descriptor.size()));

  // The node: a terminal in raw mode (no echo, no line editing, bytes
  // passed unchanged), linked where the preload library looks for /dev.
  int master = -1;
  int slave = -1;
  char terminal[128] = "";
  if (openpty(&master, &slave, terminal, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return device;
  }
  // Only the path of this end is needed: it can be opened again for as long as the master stays
  // open.
  close(slave);
  device.master.Reset(master);
  // Programs started later must not inherit the master, or they would keep the terminal alive
  // after the device is closed.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  termios mode{};
  tcgetattr(master, &mode);
  cfmakeraw(&mode);
  tcsetattr(master, TCSANOW, &mode);
  device.terminal = terminal;
  // The mode is set on the terminal itself, since opening the node follows the link and checks the
  // target's permissions.
  if (spec.nodeMode && chmod(terminal, *spec.nodeMode) != 0) ADD_FAILURE() << "cannot change the mode of " << terminal;
  const std::string nodeName = "hidraw" + std::to_string(number);
  device.node = "/dev/" + nodeName;
  const std::string root = Take(umockdev_testbed_get_root_dir(bed_));
  // From the second device on the folder is already there, so the result is not checked; a missing
  // folder shows up as a failed symlink.
  mkdir((root + "/dev").c_str(), 0755);
  if (symlink(terminal, (root + "/dev/" + nodeName).c_str()) != 0) {
    ADD_FAILURE() << "cannot link " << device.node;
  }

  // Adding the hidraw device announces it: now everything is there.
  const std::string major = "247:" + std::to_string(number);
  device.hidrawPath = Take(umockdev_testbed_add_device(bed_, "hidraw", ("hidraw/" + nodeName).c_str(), hid.c_str(),
                                                       "dev", major.c_str(), nullptr,  //
                                                       "DEVNAME", device.node.c_str(), nullptr));
  return device;
}

// The notice goes first, while the hidraw device still exists in the testbed. Removing the USB
// device then takes its children along. The terminal stays open until the caller's device object
// lets go of it.
void Testbed::Remove(const FakeUsbHid& device) {
  umockdev_testbed_uevent(bed_, device.hidrawPath.c_str(), "remove");
  umockdev_testbed_remove_device(bed_, device.usbPath.c_str());
}

void Testbed::Announce(const FakeUsbHid& device, const char* action) {
  umockdev_testbed_uevent(bed_, device.hidrawPath.c_str(), action);
}

// Compares with the terminal and not with the node, because the links in /proc show the path after
// symlinks are resolved. Entries that are not links, such as "." and "..", fail in readlink and
// are skipped. A process that is gone also gives 0, so 0 does not prove that it is running.
int OpenDescriptors(pid_t pid, const FakeUsbHid& device) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return 0;
  int count = 0;
  while (dirent* entry = readdir(directory)) {
    char target[256];
    ssize_t size = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (size > 0 && std::string(target, static_cast<size_t>(size)) == device.terminal) ++count;
  }
  closedir(directory);
  return count;
}

}  // namespace umockdev_support
