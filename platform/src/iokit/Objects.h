// The objects behind io_object_t handles and the table that maps handles to
// them. A handle carries its own reference count: IOObjectRetain and
// IOObjectRelease change it, and the object behind it is let go (and the
// IOObjects live count lowered) when it reaches zero. Handle values grow and
// are never reused.
#pragma once

#include <IOKit/IOKitLib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iokit/Backend.h"

namespace platform::iokit {

class IOObjectImpl {
 public:
  virtual ~IOObjectImpl() = default;
  // Called once, without the table's lock, when the last reference of the
  // handle has been given back.
  virtual void OnLastRelease() {}
};

// The master port: no state; it only proves that the caller asked for one.
class MasterPort final : public IOObjectImpl {};

// Where in a device's little tree an entry sits.
enum class EntryLevel { UsbDevice = 0, UsbInterface = 1, HidDevice = 2 };

// A registry entry: one level of one attached device.
class RegistryEntry final : public IOObjectImpl {
 public:
  RegistryEntry(DevicePtr owner, EntryLevel where) : device(std::move(owner)), level(where) {}
  // The class names the entry conforms to, its own first.
  const std::vector<std::string>& Classes() const;
  // The entry's properties (borrowed), built once per entry.
  CFDictionaryRef Properties() const;

  const DevicePtr device;
  const EntryLevel level;

 private:
  mutable CFRef<CFDictionaryRef> properties_;
};

// An iterator over entries. A first-match notification is one too (see
// Notifications.cpp); entries may be appended to it later.
class Iterator : public IOObjectImpl {
 public:
  Iterator() = default;
  explicit Iterator(std::vector<std::shared_ptr<RegistryEntry>> items) : entries(std::move(items)) {}
  // The entries not handed out yet, guarded by the table's mutex (see
  // LockTable). Each one goes as it is handed out: what was handed out
  // belongs to the caller, and a notification's arrivals keep coming for as
  // long as it lives, so keeping them would make every arrival cost memory
  // until the notification is released.
  std::vector<std::shared_ptr<RegistryEntry>> entries;
  // Set once IOIteratorNext has returned 0; a notification iterator reports
  // again only when armed.
  bool armed = false;
};

// A new handle with one reference to the object; counted as live.
io_object_t NewHandle(std::shared_ptr<IOObjectImpl> object);
// The object behind a handle that is still held, else null.
std::shared_ptr<IOObjectImpl> Lookup(io_object_t handle);
template <typename T>
std::shared_ptr<T> LookupAs(io_object_t handle) {
  return std::dynamic_pointer_cast<T>(Lookup(handle));
}
kern_return_t RetainHandle(io_object_t handle);
kern_return_t ReleaseHandle(io_object_t handle);

// The table's mutex, also guarding iterators' positions and lists.
std::unique_lock<std::mutex> LockTable();

// Entries of every attached device (at every level) that match.
std::vector<std::shared_ptr<RegistryEntry>> MatchingEntries(CFDictionaryRef matching);

// Does the entry's device match the dictionary? "IOProviderClass" must be one
// of the entry's classes and every other key must equal the entry's property.
bool Matches(const RegistryEntry& entry, CFDictionaryRef matching);

}  // namespace platform::iokit
