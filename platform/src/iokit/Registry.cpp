// The handle table, the master port and the registry calls: matching,
// iterators, class conformance and properties.
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>
#include <IOKit/IOKitLib.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/Fail.h"
#include "base/Live.h"
#include "iokit/Objects.h"

namespace platform::iokit {
namespace {

// Keeps kernel-style objects behind integer handles and answers registry queries from the
// backend's device list. A query expands each device into three entries, filters them by a
// matching dictionary and puts the survivors in an iterator, from which each entry gets its own
// handle as it is handed out. Calls turn a handle into a shared pointer first, so the object
// outlives a concurrent release. One non-recursive mutex guards the slots, their counts and the
// iterators' lists, so nothing that takes it may be called while it is held.
struct Slot {
  std::shared_ptr<IOObjectImpl> object;
  // Counts the handle's holders, starting with whoever it was made for; shared pointers from
  // Lookup are not included.
  long references = 1;
};

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<io_object_t, Slot>& Table() {
  // Never destroyed: a handle given back while static objects are torn down
  // at exit must still find the table.
  using Table = std::map<io_object_t, Slot>;
  alignas(Table) static unsigned char storage[sizeof(Table)];
  // Runs once, on the first call. The static is only a reference over raw bytes, so no destructor
  // is registered for exit. Callers hold TableMutex while using the map.
  static Table& table = *new (storage) Table;
  return table;
}

// Guarded by TableMutex. Values run 0x1003, 0x1007, 0x100b; steps of four from there never give 0,
// which IOIteratorNext returns for "no entry".
io_object_t nextHandle = 0x1003;

// The task port is a fixed name; it is never in the table.
constexpr mach_port_t kTaskSelf = 0x103;

CFNumberRef NewInt32(SInt32 value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value); }

// A missing dictionary or key adds nothing, so a later match on that key fails instead of
// comparing with null.
void CopyValue(CFMutableDictionaryRef into, CFDictionaryRef from, const char* fromKey, const char* intoKey) {
  CFRef<CFStringRef> fromName(CFStringCreateWithCString(kCFAllocatorDefault, fromKey, kCFStringEncodingUTF8));
  CFRef<CFStringRef> intoName(CFStringCreateWithCString(kCFAllocatorDefault, intoKey, kCFStringEncodingUTF8));
  const void* value = from == nullptr ? nullptr : CFDictionaryGetValue(from, fromName.get());
  if (value != nullptr) CFDictionarySetValue(into, intoName.get(), value);
}

}  // namespace

// Keep the result in a named variable for as long as the guarded data is used. Calling NewHandle,
// Lookup, RetainHandle or ReleaseHandle meanwhile would deadlock.
std::unique_lock<std::mutex> LockTable() { return std::unique_lock(TableMutex()); }

io_object_t NewHandle(std::shared_ptr<IOObjectImpl> object) {
  std::lock_guard lock(TableMutex());
  io_object_t handle = nextHandle;
  nextHandle += 4;
  Table().emplace(handle, Slot{std::move(object)});
  Live::Add(LiveKind::IOObjects);
  return handle;
}

std::shared_ptr<IOObjectImpl> Lookup(io_object_t handle) {
  std::lock_guard lock(TableMutex());
  auto found = Table().find(handle);
  return found == Table().end() ? nullptr : found->second.object;
}

kern_return_t RetainHandle(io_object_t handle) {
  std::lock_guard lock(TableMutex());
  auto found = Table().find(handle);
  if (found == Table().end()) return kIOReturnBadArgument;
  found->second.references++;
  return kIOReturnSuccess;
}

kern_return_t ReleaseHandle(io_object_t handle) {
  // Declared outside the locked block so that OnLastRelease, and possibly the destructor, run
  // after the mutex is free. An interest notification releases its service handle from
  // OnLastRelease, which would deadlock under the lock.
  std::shared_ptr<IOObjectImpl> last;
  {
    std::lock_guard lock(TableMutex());
    auto found = Table().find(handle);
    if (found == Table().end()) return kIOReturnBadArgument;
    if (--found->second.references > 0) return kIOReturnSuccess;
    last = std::move(found->second.object);
    Table().erase(found);
    Live::Remove(LiveKind::IOObjects);
  }
  last->OnLastRelease();
  return kIOReturnSuccess;
}

const std::vector<std::string>& RegistryEntry::Classes() const {
  static const std::vector<std::string> usbDevice{"IOUSBDevice", "IOUSBNub", "IOService", "IORegistryEntry"};
  static const std::vector<std::string> usbInterface{"IOUSBInterface", "IOUSBNub", "IOService", "IORegistryEntry"};
  static const std::vector<std::string> hidDevice{"IOHIDDevice", "IOService", "IORegistryEntry"};
  switch (level) {
    case EntryLevel::UsbDevice:
      return usbDevice;
    case EntryLevel::UsbInterface:
      return usbInterface;
    case EntryLevel::HidDevice:
      break;
  }
  return hidDevice;
}

CFDictionaryRef RegistryEntry::Properties() const {
  // One mutex for all entries, separate from the table's, so two threads cannot both build the
  // same entry's dictionary. The returned pointer is good only while the entry lives.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (properties_) return properties_.get();
  CFDictionaryRef hid = device->properties.get();
  // The HID level shares the device's own dictionary; the two USB levels get a small one with the
  // ids under their USB names, so "VendorID" never matches there but "idVendor" can.
  if (level == EntryLevel::HidDevice) {
    properties_ = CFRef<CFDictionaryRef>::Retain(hid);
    return properties_.get();
  }
  CFMutableDictionaryRef made = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  CopyValue(made, hid, "VendorID", "idVendor");
  CopyValue(made, hid, "ProductID", "idProduct");
  if (level == EntryLevel::UsbDevice) {
    CopyValue(made, hid, "Product", "USB Product Name");
  } else {
    CFRef<CFNumberRef> hidClass(NewInt32(3));
    CFDictionarySetValue(made, CFSTR("bInterfaceClass"), hidClass.get());
  }
  properties_ = CFRef<CFDictionaryRef>(made);
  return properties_.get();
}

// All keys must agree, so an empty dictionary matches every entry. With only the provider class
// "IOUSBNub", a device's USB device and interface entries match and its HID entry does not.
bool Matches(const RegistryEntry& entry, CFDictionaryRef matching) {
  CFIndex count = CFDictionaryGetCount(matching);
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  CFDictionaryGetKeysAndValues(matching, keys.data(), values.data());
  CFDictionaryRef properties = entry.Properties();
  for (CFIndex i = 0; i < count; ++i) {
    if (CFEqual(keys[i], CFSTR(kIOProviderClassKey))) {
      if (CFGetTypeID(values[i]) != CFStringGetTypeID()) return false;
      // Room for 127 bytes of UTF-8 and the terminator; a longer name fails the conversion and
      // counts as no match.
      char name[128];
      if (!CFStringGetCString(static_cast<CFStringRef>(values[i]), name, sizeof name, kCFStringEncodingUTF8)) {
        return false;
      }
      bool conforms = false;
      for (const std::string& className : entry.Classes()) conforms = conforms || className == name;
      if (!conforms) return false;
      continue;
    }
    const void* value = CFDictionaryGetValue(properties, keys[i]);
    if (value == nullptr || !CFEqual(value, values[i])) return false;
  }
  return true;
}

namespace {

// Every entry of every attached device, device by device, top down.
std::vector<std::shared_ptr<RegistryEntry>> AllEntries() {
  std::vector<std::shared_ptr<RegistryEntry>> entries;
  for (const DevicePtr& device : ActiveBackend().Devices()) {
    for (EntryLevel level : {EntryLevel::UsbDevice, EntryLevel::UsbInterface, EntryLevel::HidDevice}) {
      // Entries are made anew on each call, so the same device yields different objects each time;
      // compare device keys, not pointers.
      entries.push_back(std::make_shared<RegistryEntry>(device, level));
    }
  }
  return entries;
}

}  // namespace

// Keeps AllEntries' order. With two devices attached, "IOService" finds six entries and
// "IOHIDDevice" two.
std::vector<std::shared_ptr<RegistryEntry>> MatchingEntries(CFDictionaryRef matching) {
  std::vector<std::shared_ptr<RegistryEntry>> found;
  for (auto& entry : AllEntries()) {
    if (Matches(*entry, matching)) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace platform::iokit

using namespace platform::iokit;
using platform::CFRef;

mach_port_t mach_task_self(void) { return kTaskSelf; }

kern_return_t mach_port_deallocate(mach_port_t task, mach_port_name_t name) {
  if (task != kTaskSelf) return KERN_INVALID_ARGUMENT;
  // Other kinds of handle are refused here and keep their reference.
  if (LookupAs<MasterPort>(name) == nullptr) return KERN_INVALID_NAME;
  return ReleaseHandle(name) == kIOReturnSuccess ? KERN_SUCCESS : KERN_INVALID_NAME;
}

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort) {
  if (masterPort == nullptr || bootstrapPort != MACH_PORT_NULL) return kIOReturnBadArgument;
  if (platform::CallFails("IOMasterPort")) return kIOReturnError;
  *masterPort = NewHandle(std::make_shared<MasterPort>());
  return kIOReturnSuccess;
}

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (name == nullptr || platform::CallFails("IOServiceMatching")) return nullptr;
  CFRef<CFStringRef> className(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
  if (!className) return nullptr;
  CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), className.get());
  return matching;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t* existing) {
  // Takes over the caller's reference before any check, so every return path, errors included,
  // gives it back.
  CFRef<CFDictionaryRef> consumed(matching);
  if (matching == nullptr || existing == nullptr || CFGetTypeID(matching) != CFDictionaryGetTypeID()) {
    return kIOReturnBadArgument;
  }
  if (LookupAs<MasterPort>(masterPort) == nullptr) return kIOReturnBadArgument;
  if (platform::CallFails("IOServiceGetMatchingServices")) return kIOReturnError;
  *existing = NewHandle(std::make_shared<Iterator>(MatchingEntries(matching)));
  return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  auto walk = LookupAs<Iterator>(iterator);
  if (walk == nullptr) return 0;
  std::shared_ptr<RegistryEntry> entry;
  {
    auto lock = LockTable();
    if (walk->entries.empty()) {
      // Scan appends and tests this flag under the same lock, so an arrival is either found here
      // or triggers the callback. A caller that stops before getting 0 is not called back.
      walk->armed = true;
      return 0;
    }
    entry = std::move(walk->entries.front());
    walk->entries.erase(walk->entries.begin());
  }
  // Outside the locked block because NewHandle takes the same mutex.
  return NewHandle(std::move(entry));
}

kern_return_t IOObjectRetain(io_object_t object) { return RetainHandle(object); }

kern_return_t IOObjectRelease(io_object_t object) { return ReleaseHandle(object); }

boolean_t IOObjectConformsTo(io_object_t object, const char* className) {
  auto entry = LookupAs<RegistryEntry>(object);
  if (entry == nullptr || className == nullptr) return false;
  for (const std::string& name : entry->Classes()) {
    if (name == className) return true;
  }
  return false;
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                            io_iterator_t* iterator) {
  auto parent = LookupAs<RegistryEntry>(entry);
  if (parent == nullptr || plane == nullptr || iterator == nullptr) return kIOReturnBadArgument;
  if (std::strcmp(plane, kIOServicePlane) != 0 || (options & kIORegistryIterateParents) != 0) {
    return kIOReturnUnsupported;
  }
  if (platform::CallFails("IORegistryEntryCreateIterator")) return kIOReturnError;
  std::vector<std::shared_ptr<RegistryEntry>> below;
  // Without the recursive option only the next level is listed: from the USB device (0) that is
  // level 1, with it levels 1 and 2.
  int last = (options & kIORegistryIterateRecursively) != 0 ? static_cast<int>(EntryLevel::HidDevice)
                                                            : static_cast<int>(parent->level) + 1;
  // The check against 2 keeps a HID entry, whose next level would be 3, from producing an invalid
  // one; its iterator is empty.
  for (int level = static_cast<int>(parent->level) + 1; level <= last && level <= 2; ++level) {
    below.push_back(std::make_shared<RegistryEntry>(parent->device, static_cast<EntryLevel>(level)));
  }
  *iterator = NewHandle(std::make_shared<Iterator>(std::move(below)));
  return kIOReturnSuccess;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  auto found = LookupAs<RegistryEntry>(entry);
  if (found == nullptr || key == nullptr) return nullptr;
  // Borrowed from the entry, which "found" keeps alive until the value has been retained.
  const void* value = CFDictionaryGetValue(found->Properties(), key);
  // Property values are immutable, so the caller's own reference to the same
  // object is as good as a copy.
  return value == nullptr ? nullptr : CFRetain(value);
}
