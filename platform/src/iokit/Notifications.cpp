// Notification ports: a run-loop source on the backend's device watch. Each
// time the watch fires, the port compares what is attached now with what its
// notifications have seen, and calls them: first-match notifications for new
// matching devices (when armed), general-interest notifications for devices
// that went away or sent a message.
#include <CoreFoundation/CFString.h>
#include <IOKit/IOKitLib.h>

#include <cstring>
#include <set>

#include "base/Fail.h"
#include "base/Live.h"
#include "iokit/Objects.h"
#include "runloop/Watch.h"

namespace platform::iokit {

class PortState;

class MatchNotification final : public Iterator {
 public:
  void OnLastRelease() override { cancelled = true; }

  std::weak_ptr<PortState> port;
  CFRef<CFDictionaryRef> matching;
  IOServiceMatchingCallback callback = nullptr;
  void* refcon = nullptr;
  io_iterator_t handle = 0;
  std::set<std::string> seen;  // device keys already put in the iterator
  bool cancelled = false;
};

class InterestNotification final : public IOObjectImpl {
 public:
  void OnLastRelease() override {
    cancelled = true;
    ReleaseHandle(service);
  }

  std::weak_ptr<PortState> port;
  io_service_t service = 0;  // our own reference, given back on the last release
  std::string deviceKey;
  IOServiceInterestCallback callback = nullptr;
  void* refcon = nullptr;
  uint64_t lastSerial = 0;
  bool terminated = false;
  bool cancelled = false;
};

class PortState {
 public:
  ~PortState() {
    // The source borrows the device watch's descriptor, so it ends first.
    source.Reset();
  }
  void Scan();

  std::unique_ptr<DeviceWatch> watch;
  platform::Watch source;
  // Guarded by the handle table's mutex.
  std::vector<std::shared_ptr<MatchNotification>> matches;
  std::vector<std::shared_ptr<InterestNotification>> interests;
};

void PortState::Scan() {
  std::vector<DevicePtr> devices = ActiveBackend().Devices();
  std::set<std::string> keys;
  for (const DevicePtr& device : devices) keys.insert(device->key);

  struct Interest {
    std::shared_ptr<InterestNotification> notification;
    natural_t message;
  };
  std::vector<Interest> interestCalls;
  std::vector<std::shared_ptr<MatchNotification>> matchCalls;

  std::vector<std::shared_ptr<MatchNotification>> matchList;
  {
    auto lock = LockTable();
    std::erase_if(matches, [](const auto& n) { return n->cancelled; });
    std::erase_if(interests, [](const auto& n) { return n->cancelled || n->terminated; });
    for (const auto& notification : interests) {
      if (!keys.contains(notification->deviceKey)) {
        notification->terminated = true;
        interestCalls.push_back({notification, kIOMessageServiceIsTerminated});
        continue;
      }
      for (const DevicePtr& device : devices) {
        if (device->key == notification->deviceKey && device->messageSerial > notification->lastSerial) {
          notification->lastSerial = device->messageSerial;
          interestCalls.push_back({notification, device->messageType});
        }
      }
    }
    matchList = matches;
  }

  // Matching reads entry properties, so it runs without the table's lock.
  for (const auto& notification : matchList) {
    std::vector<std::shared_ptr<RegistryEntry>> found = MatchingEntries(notification->matching.get());
    auto lock = LockTable();
    bool added = false;
    for (auto& entry : found) {
      if (notification->seen.insert(entry->device->key).second) {
        notification->entries.push_back(std::move(entry));
        added = true;
      }
    }
    std::erase_if(notification->seen, [&](const std::string& key) { return !keys.contains(key); });
    if (added && notification->armed) {
      notification->armed = false;
      matchCalls.push_back(notification);
    }
  }

  // Callbacks run without any lock; each may release its own or another
  // notification, which then is not called any more.
  for (const auto& call : interestCalls) {
    if (call.notification->cancelled) continue;
    call.notification->callback(call.notification->refcon, call.notification->service, call.message, nullptr);
  }
  for (const auto& notification : matchCalls) {
    if (notification->cancelled) continue;
    notification->callback(notification->refcon, notification->handle);
  }
}

}  // namespace platform::iokit

using namespace platform::iokit;
using platform::CFRef;

// The opaque port of the C API.
struct IONotificationPort {
  std::shared_ptr<PortState> state;
};

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort) {
  if (LookupAs<MasterPort>(masterPort) == nullptr) return nullptr;
  if (platform::CallFails("IONotificationPortCreate")) return nullptr;
  auto state = std::make_shared<PortState>();
  state->watch = ActiveBackend().Watch();
  std::weak_ptr<PortState> weak = state;
  if (state->watch != nullptr) {
    DeviceWatch* watch = state->watch.get();
    state->source = platform::Watch(watch->Descriptor(), [weak, watch] {
      // The port may be destroyed by one of the callbacks; keep it until the
      // scan is over.
      if (std::shared_ptr<PortState> alive = weak.lock()) {
        watch->Acknowledge();
        alive->Scan();
      }
    });
  } else {
    // Without a watch nothing ever arrives, but callers still get a source
    // to add to their loop.
    state->source = platform::Watch::Signalled([] {});
  }
  if (!state->source) return nullptr;
  auto port = std::make_unique<IONotificationPort>();
  port->state = std::move(state);
  platform::Live::Add(platform::LiveKind::IOObjects);
  return port.release();
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (notify == nullptr) return;
  std::unique_ptr<IONotificationPort> port(notify);
  {
    auto lock = LockTable();
    port->state->matches.clear();
    port->state->interests.clear();
  }
  platform::Live::Remove(platform::LiveKind::IOObjects);
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify == nullptr ? nullptr : notify->state->source.source();
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification) {
  CFRef<CFDictionaryRef> consumed(matching);
  if (notifyPort == nullptr || notificationType == nullptr || matching == nullptr || callback == nullptr ||
      notification == nullptr || CFGetTypeID(matching) != CFDictionaryGetTypeID()) {
    return kIOReturnBadArgument;
  }
  if (std::strcmp(notificationType, kIOFirstMatchNotification) != 0) return kIOReturnUnsupported;
  if (platform::CallFails("IOServiceAddMatchingNotification")) return kIOReturnError;

  auto made = std::make_shared<MatchNotification>();
  made->entries = MatchingEntries(matching);
  for (const auto& entry : made->entries) made->seen.insert(entry->device->key);
  made->port = notifyPort->state;
  made->matching = consumed;
  made->callback = callback;
  made->refcon = refCon;
  io_iterator_t handle = NewHandle(made);
  {
    auto lock = LockTable();
    made->handle = handle;
    notifyPort->state->matches.push_back(made);
  }
  *notification = handle;
  return kIOReturnSuccess;
}

kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const char* interestType, IOServiceInterestCallback callback,
                                               void* refCon, io_object_t* notification) {
  auto entry = LookupAs<RegistryEntry>(service);
  if (notifyPort == nullptr || entry == nullptr || interestType == nullptr || callback == nullptr ||
      notification == nullptr) {
    return kIOReturnBadArgument;
  }
  if (std::strcmp(interestType, kIOGeneralInterest) != 0) return kIOReturnUnsupported;
  if (platform::CallFails("IOServiceAddInterestNotification")) return kIOReturnError;

  auto made = std::make_shared<InterestNotification>();
  made->port = notifyPort->state;
  made->deviceKey = entry->device->key;
  made->lastSerial = entry->device->messageSerial;
  made->callback = callback;
  made->refcon = refCon;
  made->service = service;
  RetainHandle(service);
  io_object_t handle = NewHandle(made);
  {
    auto lock = LockTable();
    notifyPort->state->interests.push_back(made);
  }
  *notification = handle;
  return kIOReturnSuccess;
}
