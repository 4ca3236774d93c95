// The one interface between IOKit and where devices come from. The rest of
// the IOKit code sees only this: which devices are attached, a descriptor that
// becomes readable when that may have changed, and a stream of element value
// changes from an opened device. The device-registry backend (registry/)
// serves simulated devices, the udev + hidraw backend (udev/) the machine's
// own; ActiveBackend chooses one per process.
#pragma once

#include <CoreFoundation/CFDictionary.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/CFRef.h"

namespace platform::iokit {

// One attachment of a device, as a backend publishes it. Immutable.
struct DeviceRecord {
  // Unique for this attachment: a device that is detached and attached again
  // gets a new key.
  std::string key;
  // Where the backend reaches the device; its own business.
  std::string address;
  // The HID device's properties: "VendorID", "ProductID" (numbers), "Product"
  // (string) and "Elements" (the element tree: arrays of dictionaries with
  // "ElementCookie", "Usage", "UsagePage", "Size", "Type" and, for
  // collections, "Elements").
  CFRef<CFDictionaryRef> properties;
  // The last general-interest message the device asked to be sent, with a
  // serial number that changes each time (0: none yet).
  uint64_t messageSerial = 0;
  uint32_t messageType = 0;
};
using DevicePtr = std::shared_ptr<const DeviceRecord>;

struct ElementChange {
  uint32_t cookie = 0;
  int32_t value = 0;
  uint64_t timestamp = 0;  // nanoseconds, monotonic clock
};

// Changes that the device reported together; a reader takes them all at once.
using ChangeBurst = std::vector<ElementChange>;

// Tells when the set of attached devices may have changed.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // Readable when a change may have happened.
  virtual int Descriptor() const = 0;
  // Consumes what made the descriptor readable.
  virtual void Acknowledge() = 0;
};

// The value changes of one opened device.
class ElementStream {
 public:
  virtual ~ElementStream() = default;
  // Readable when changes are waiting or the device has gone.
  virtual int Descriptor() const = 0;
  // Appends the bursts waiting now, without blocking. False once the device
  // has gone (after appending what was still waiting).
  virtual bool Read(std::vector<ChangeBurst>& bursts) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The devices attached now, in a stable order. Records are compared by
  // key, never by identity: each call may make new ones.
  virtual std::vector<DevicePtr> Devices() = 0;
  // Null when the backend cannot watch (no runtime directory …).
  virtual std::unique_ptr<DeviceWatch> Watch() = 0;
  // Opens the device; null when it has gone or refuses.
  virtual std::unique_ptr<ElementStream> Open(const DeviceRecord& device) = 0;
};

// The process's backend.
Backend& ActiveBackend();

}  // namespace platform::iokit
