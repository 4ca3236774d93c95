// The udev + hidraw backend: real USB HID devices as udev sees them. A device
// is published for each hidraw node whose HID device sits below a USB device;
// its elements come from the HID report descriptor in sysfs, and its value
// changes from the input reports read from the hidraw node.
#include "iokit/udev/UdevBackend.h"

#include <fcntl.h>
#include <libudev.h>
#include <time.h>
#include <unistd.h>

#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/Owner.h"
#include "base/UniqueFd.h"
#include "iokit/OpenFailures.h"
#include "iokit/udev/HidDescriptor.h"

namespace platform::iokit {
namespace {

// Owners of the udev objects; each is given back with its own unref call.
using UdevContext = UniquePtr<udev, udev_unref>;
using UdevDevice = UniquePtr<udev_device, udev_device_unref>;
using UdevEnumerate = UniquePtr<udev_enumerate, udev_enumerate_unref>;
using UdevMonitor = UniquePtr<udev_monitor, udev_monitor_unref>;

uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

std::string Attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  return value == nullptr ? std::string() : std::string(value);
}

std::optional<long> Hex(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 16);
  if (end == text.c_str()) return std::nullopt;
  return value;
}

std::vector<uint8_t> ReadDescriptorBytes(udev_device* hidraw) {
  // The HID device (the hidraw node's parent) holds the descriptor.
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
  if (hid == nullptr) return {};
  std::ifstream file(std::string(udev_device_get_syspath(hid)) + "/report_descriptor", std::ios::binary);
  // A report descriptor is at most 4096 bytes (HID_MAX_DESCRIPTOR_SIZE).
  std::vector<uint8_t> bytes(4096);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return bytes;
}

void SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, long value) {
  CFRef<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongType, &value));
  if (number) CFDictionarySetValue(dictionary, key, number.get());
}

DevicePtr RecordFor(udev_device* hidraw) {
  const char* node = udev_device_get_devnode(hidraw);
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
  if (node == nullptr || usb == nullptr) return nullptr;
  std::optional<long> vendor = Hex(Attribute(usb, "idVendor"));
  std::optional<long> product = Hex(Attribute(usb, "idProduct"));
  if (!vendor || !product) return nullptr;

  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  if (properties == nullptr) return nullptr;
  auto record = std::make_shared<DeviceRecord>();
  record->properties = CFRef<CFDictionaryRef>(properties);
  SetNumber(properties, CFSTR("VendorID"), *vendor);
  SetNumber(properties, CFSTR("ProductID"), *product);
  std::string name = Attribute(usb, "product");
  if (CFRef<CFStringRef> string{CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8)}) {
    CFDictionarySetValue(properties, CFSTR("Product"), string.get());
  }
  hid::Descriptor descriptor = hid::ParseDescriptor(ReadDescriptorBytes(hidraw));
  if (descriptor.ok) {
    CFRef<CFArrayRef> elements = hid::ElementsToCF(descriptor.elements);
    if (elements) CFDictionarySetValue(properties, CFSTR("Elements"), elements.get());
  }
  // The USB device number changes on every attachment, so a device that is
  // plugged in again gets a new key.
  record->key = std::string(udev_device_get_devpath(hidraw)) + "#" + Attribute(usb, "devnum");
  record->address = node;
  return record;
}

// Devices that udev has announced as removed. The announcement can come
// before the device's sysfs entries are gone (udev relays the kernel's
// "remove" as the kernel tears the device down), and a device list read in
// that moment must not still show the device: its removal notice would then
// never be sent. Shared by the backend and its watches, from any thread.
class Removals {
 public:
  void Removed(const std::string& devpath) {
    std::lock_guard lock(mutex_);
    devpaths_.insert(devpath);
  }
  void Added(const std::string& devpath) {
    std::lock_guard lock(mutex_);
    devpaths_.erase(devpath);
  }
  std::set<std::string> Snapshot() const {
    std::lock_guard lock(mutex_);
    return devpaths_;
  }
  // Forgets devices that are no longer listed at all: they need no hiding
  // any more, and one that comes back at the same path is announced anew.
  void Forget(const std::set<std::string>& gone) {
    std::lock_guard lock(mutex_);
    for (const std::string& devpath : gone) devpaths_.erase(devpath);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> devpaths_;
};

class UdevWatch final : public DeviceWatch {
 public:
  UdevWatch(UdevContext context, UdevMonitor monitor, std::shared_ptr<Removals> removals)
      : context_(std::move(context)), monitor_(std::move(monitor)), removals_(std::move(removals)) {}
  int Descriptor() const override { return udev_monitor_get_fd(monitor_.get()); }
  // Events mostly only say that something changed: the device list is read
  // afresh, and a removed device is recognised by its path no longer being
  // listed, or by its "remove" event while it still is.
  void Acknowledge() override {
    while (UdevDevice device{udev_monitor_receive_device(monitor_.get())}) {
      const char* action = udev_device_get_action(device.get());
      const char* devpath = udev_device_get_devpath(device.get());
      if (action == nullptr || devpath == nullptr) continue;
      if (std::strcmp(action, "remove") == 0) {
        removals_->Removed(devpath);
      } else if (std::strcmp(action, "add") == 0) {
        removals_->Added(devpath);
      }
    }
  }

 private:
  UdevContext context_;
  UdevMonitor monitor_;
  std::shared_ptr<Removals> removals_;
};

class HidrawStream final : public ElementStream {
 public:
  HidrawStream(UniqueFd node, const hid::Descriptor& descriptor) : node_(std::move(node)), splitter_(descriptor) {}
  int Descriptor() const override { return node_.get(); }
  bool Read(std::vector<ChangeBurst>& bursts) override {
    uint8_t report[4096];
    for (;;) {
      ssize_t size = read(node_.get(), report, sizeof report);
      if (size < 0 && errno == EINTR) continue;
      if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // End of file or an error (ENODEV, EIO): the device has gone.
      if (size <= 0) return false;
      ChangeBurst burst;
      splitter_.Split(std::span<const uint8_t>(report, static_cast<size_t>(size)), Now(), burst);
      if (!burst.empty()) bursts.push_back(std::move(burst));
    }
  }

 private:
  UniqueFd node_;
  hid::ReportSplitter splitter_;
};

class UdevBackend final : public Backend {
 public:
  std::vector<DevicePtr> Devices() override {
    std::vector<DevicePtr> devices;
    UdevContext context{udev_new()};
    if (!context) return devices;
    UdevEnumerate enumerate{udev_enumerate_new(context.get())};
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
      return devices;
    }
    // A removal announced while this runs is not forgotten here: its own
    // event makes the device list be read again.
    std::set<std::string> removed = removals_->Snapshot();
    std::set<std::string> gone = removed;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      UdevDevice hidraw{udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry))};
      if (!hidraw) continue;
      std::string devpath = udev_device_get_devpath(hidraw.get());
      gone.erase(devpath);
      if (removed.contains(devpath)) continue;
      if (DevicePtr record = RecordFor(hidraw.get())) devices.push_back(std::move(record));
    }
    removals_->Forget(gone);
    std::sort(devices.begin(), devices.end(), [](const DevicePtr& a, const DevicePtr& b) { return a->key < b->key; });
    return devices;
  }

  std::unique_ptr<DeviceWatch> Watch() override {
    UdevContext context{udev_new()};
    if (!context) return nullptr;
    UdevMonitor monitor{udev_monitor_new_from_netlink(context.get(), "udev")};
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
      return nullptr;
    }
    int fd = udev_monitor_get_fd(monitor.get());
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<UdevWatch>(std::move(context), std::move(monitor), removals_);
  }

  std::unique_ptr<ElementStream> Open(const DeviceRecord& device) override {
    UdevContext context{udev_new()};
    if (!context) return nullptr;
    std::string sysname = device.address.substr(device.address.rfind('/') + 1);
    UdevDevice hidraw{udev_device_new_from_subsystem_sysname(context.get(), "hidraw", sysname.c_str())};
    if (!hidraw) return nullptr;
    hid::Descriptor descriptor = hid::ParseDescriptor(ReadDescriptorBytes(hidraw.get()));
    if (!descriptor.ok) {
      failures_.Tell(device, "cannot open the device " + device.address + ": its report descriptor cannot be read");
      return nullptr;
    }
    UniqueFd node(open(device.address.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!node.valid()) {
      const int error = errno;
      // A node that has gone was unplugged while it was being opened.
      if (error == ENOENT || error == ENODEV || error == ENXIO) return nullptr;
      std::string message = "cannot open the device " + device.address + ": " + std::strerror(error);
      if (error == EACCES || error == EPERM) {
        message += "; this user needs a udev rule that lets it read the node (70-brevock.rules in the README)";
      }
      failures_.Tell(device, message);
      return nullptr;
    }
    return std::make_unique<HidrawStream>(std::move(node), descriptor);
  }

 private:
  OpenFailures failures_;
  const std::shared_ptr<Removals> removals_ = std::make_shared<Removals>();
};

}  // namespace

std::unique_ptr<Backend> MakeUdevBackend() { return std::make_unique<UdevBackend>(); }

}  // namespace platform::iokit
