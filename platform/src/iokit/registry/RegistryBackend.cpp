// The device-registry backend: devices published by simulators in the
// "devices" folder of the runtime directory (see platform/DeviceLink.h for
// the files and the socket protocol). Arrivals and removals are seen through
// inotify on the folder; nothing is polled.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <platform/DeviceLink.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/Owner.h"
#include "base/Paths.h"
#include "iokit/Backend.h"
#include "iokit/OpenFailures.h"
#include "base/UniqueFd.h"
#include "iokit/registry/RegistryBackend.h"
#include "prefs/CFPlist.h"
#include "prefs/Plist.h"

namespace platform::iokit {
namespace {

// The registry folder, made when missing; "" when there is no usable runtime
// directory.
std::string RegistryFolder() {
  std::string runtime = RuntimeDirectory();
  if (runtime.empty()) return std::string();
  std::string folder = runtime + "/devices";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return folder;
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string StringValue(CFDictionaryRef dictionary, CFStringRef key) {
  return prefs::Utf8String(CFDictionaryGetValue(dictionary, key)).value_or(std::string());
}

uint64_t UnsignedValue(CFDictionaryRef dictionary, CFStringRef key) {
  CFTypeRef value = CFDictionaryGetValue(dictionary, key);
  SInt64 number = 0;
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number);
  return number < 0 ? 0 : static_cast<uint64_t>(number);
}

// The record for one description file and the simulator's process, or null
// when the file does not describe a device.
DevicePtr ReadDescription(const std::string& folder, const std::string& fileName, pid_t& pid) {
  // A description that is too large or nests too deeply is not a device, as
  // one that does not parse is not.
  std::optional<std::string> bytes = prefs::ReadPlistBytes(folder + "/" + fileName);
  prefs::Plist root = bytes ? prefs::ParseDictionary(*bytes) : prefs::Plist();
  if (!root) return nullptr;
  CFRef<CFDictionaryRef> description(static_cast<CFDictionaryRef>(prefs::CFFromPlist(root.get())));
  if (!description || CFGetTypeID(description.get()) != CFDictionaryGetTypeID()) return nullptr;
  CFDictionaryRef values = description.get();
  std::string id = StringValue(values, CFSTR("ID"));
  std::string instance = StringValue(values, CFSTR("Instance"));
  pid = static_cast<pid_t>(UnsignedValue(values, CFSTR("PID")));
  if (id.empty() || instance.empty() || pid <= 0) return nullptr;

  CFMutableDictionaryRef properties = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  for (CFStringRef key : {CFSTR("VendorID"), CFSTR("ProductID"), CFSTR("Product"), CFSTR("Elements")}) {
    const void* value = CFDictionaryGetValue(values, key);
    if (value != nullptr) CFDictionarySetValue(properties, key, value);
  }
  auto record = std::make_shared<DeviceRecord>();
  record->key = id + "#" + instance;
  record->address = folder + "/" + id + ".sock";
  record->properties = CFRef<CFDictionaryRef>(properties);
  record->messageSerial = UnsignedValue(values, CFSTR("MessageSerial"));
  record->messageType = static_cast<uint32_t>(UnsignedValue(values, CFSTR("MessageType")));
  return record;
}

class RegistryWatch final : public DeviceWatch {
 public:
  explicit RegistryWatch(UniqueFd inotify) : inotify_(std::move(inotify)) {}
  int Descriptor() const override { return inotify_.get(); }
  void Acknowledge() override {
    alignas(inotify_event) char buffer[4096];
    while (read(inotify_.get(), buffer, sizeof buffer) > 0) {}
  }

 private:
  UniqueFd inotify_;
};

class RegistryStream final : public ElementStream {
 public:
  explicit RegistryStream(UniqueFd socket) : socket_(std::move(socket)) {}
  int Descriptor() const override { return socket_.get(); }
  bool Read(std::vector<ChangeBurst>& bursts) override {
    alignas(DeviceLinkValue) unsigned char packet[DEVICE_LINK_MAX_PACKET];
    for (;;) {
      ssize_t size = recv(socket_.get(), packet, sizeof packet, MSG_DONTWAIT);
      if (size == 0) return false;
      if (size < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      DeviceLinkHeader header;
      if (static_cast<size_t>(size) < sizeof header) continue;
      std::memcpy(&header, packet, sizeof header);
      if (header.magic != DEVICE_LINK_MAGIC || header.type != kDeviceLinkValues ||
          header.length != static_cast<size_t>(size) - sizeof header ||
          header.length != header.argument * sizeof(DeviceLinkValue)) {
        continue;
      }
      ChangeBurst burst;
      for (uint32_t i = 0; i < header.argument; ++i) {
        DeviceLinkValue value;
        std::memcpy(&value, packet + sizeof header + i * sizeof value, sizeof value);
        burst.push_back(ElementChange{value.cookie, value.value, value.timestamp});
      }
      bursts.push_back(std::move(burst));
    }
  }

 private:
  UniqueFd socket_;
};

class RegistryBackend final : public Backend {
 public:
  // Descriptions are read afresh on every call: they are small, calls come
  // only when something changed, and no CF object outlives its users.
  std::vector<DevicePtr> Devices() override {
    std::string folder = RegistryFolder();
    std::vector<DevicePtr> devices;
    if (folder.empty()) return devices;
    std::vector<std::string> names;
    if (UniqueDir directory{opendir(folder.c_str())}) {
      while (dirent* entry = readdir(directory.get())) {
        std::string name = entry->d_name;
        if (name.size() > 6 && name[0] != '.' && name.ends_with(".plist")) names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      pid_t pid = 0;
      DevicePtr record = ReadDescription(folder, name, pid);
      // A simulator that died without cleaning up leaves its files behind;
      // such a device is not attached.
      if (record != nullptr && ProcessAlive(pid)) devices.push_back(std::move(record));
    }
    return devices;
  }

  std::unique_ptr<DeviceWatch> Watch() override {
    std::string folder = RegistryFolder();
    if (folder.empty()) return nullptr;
    UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.valid()) return nullptr;
    if (inotify_add_watch(inotify.get(), folder.c_str(),
                          IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_CREATE) < 0) {
      return nullptr;
    }
    return std::make_unique<RegistryWatch>(std::move(inotify));
  }

  std::unique_ptr<ElementStream> Open(const DeviceRecord& device) override {
    UniqueFd socket(DeviceLinkConnect(device.address.c_str()));
    if (!socket.valid() || DeviceLinkSend(socket.get(), kDeviceLinkOpen, 0, nullptr, 0) != 0) {
      const int error = errno;
      // Nobody serving the socket: the simulator ended while it was opened.
      if (error != ENOENT && error != ECONNREFUSED && error != EPIPE && error != ECONNRESET) {
        failures_.Tell(device, "cannot open the device " + device.address + ": " + std::strerror(error));
      }
      return nullptr;
    }
    return std::make_unique<RegistryStream>(std::move(socket));
  }

 private:
  OpenFailures failures_;
};

}  // namespace

std::unique_ptr<Backend> MakeRegistryBackend() { return std::make_unique<RegistryBackend>(); }

}  // namespace platform::iokit
