// The plug-in of a HID registry entry and the two HID user-client interfaces
// it leads to. Each is a COM-style object: callers hold a pointer to its
// header, whose first field points at the function table; the header also
// points back at the C++ object behind it. Every object is counted as an
// IOObjects resource from creation until its last Release.
#include <CoreFoundation/CFRunLoop.h>
#include <IOKit/hid/IOHIDLib.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <set>

#include "base/Fail.h"
#include "base/Live.h"
#include "iokit/Objects.h"
#include "runloop/Wait.h"
#include "runloop/Watch.h"

namespace platform::iokit {
namespace {

// Compares the 16 bytes of the two ids, because callers pass an interface id by value and the
// constants are CFUUID objects.
bool SameUUID(const CFUUIDBytes& a, CFUUIDRef b) {
  CFUUIDBytes bytes = CFUUIDGetUUIDBytes(b);
  return std::memcmp(&a, &bytes, sizeof bytes) == 0;
}

// What every COM-style object here shares: the header handed to callers and
// its reference count.
template <typename Table>
class ComObject {
 public:
  // A copy would carry the owner pointer of the object it was made from, so calls on the copy
  // would reach the wrong object.
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // The table is the header's first field, so this address is also the header's own. From relies
  // on that when it casts a caller's pointer back to a Header.
  Table** Interface() { return &header_.table; }

  template <typename T>
  static T* From(void* self) {
    // The owner was stored as a void pointer to the most derived object, so T must be exactly that
    // class; the cast can't check it. A null self gives null, which the table functions turn into
    // an error or 0.
    return self == nullptr ? nullptr : static_cast<T*>(static_cast<Header*>(self)->owner);
  }

 protected:
  struct Header {
    Table* table;  // must be first: callers call (*iface)->Function(iface, …)
    void* owner;
  };

  // The owner is only stored here, not used, since the derived object is not yet constructed at
  // this point.
  ComObject(Table* table, void* owner) : header_{table, owner} { Live::Add(LiveKind::IOObjects); }

 public:
  virtual ~ComObject() { Live::Remove(LiveKind::IOObjects); }

 protected:
  ULONG AddReference() { return ++references_; }
  // Frees the object when the count reaches zero.
  ULONG ReleaseReference() {
    // The count is kept in a local because the object, with its counter, may be gone by the time
    // it is returned. Deleting through the virtual destructor runs the derived class's cleanup as
    // well.
    ULONG left = --references_;
    if (left == 0) std::unique_ptr<ComObject>(this).reset();
    return left;
  }

 private:
  Header header_;
  // Starts at 1: that first reference belongs to whoever receives the pointer from Create, and a
  // matching Release gives it up.
  std::atomic<ULONG> references_{1};
};

// ---------------------------------------------------------------- queue

class HidQueue final : public ComObject<IOHIDQueueInterface> {
 public:
  // Gives up the unique_ptr's ownership, so from here only the reference count decides the
  // object's life. The queue is not usable yet: it has no stream and no depth until CreateQueue is
  // called through the table.
  static IOHIDQueueInterface** Create(DevicePtr device) {
    return std::make_unique<HidQueue>(std::move(device)).release()->Interface();
  }

  explicit HidQueue(DevicePtr device) : ComObject(&kTable, this), device_(std::move(device)) {}
  ~HidQueue() override { Dispose(); }

 private:
  static HidQueue* Self(void* self) { return From<HidQueue>(self); }

  // Opens the device on the first call. A later call while the stream is open only changes the
  // depth and leaves queued events alone. The depth is stored last, so a failed first attempt
  // leaves the queue marked as not created.
  IOReturn Create(UInt32 depth) {
    if (depth == 0) return kIOReturnBadArgument;
    if (platform::CallFails("create")) return kIOReturnError;
    if (!stream_) {
      stream_ = ActiveBackend().Open(*device_);
      if (!stream_) return kIOReturnNoDevice;
    }
    depth_ = depth;
    return kIOReturnSuccess;
  }

  IOReturn CreateSource(CFRunLoopSourceRef* out) {
    if (out == nullptr) return kIOReturnBadArgument;
    if (!stream_) return kIOReturnNotOpen;
    if (!watch_) {
      // The callback holds a bare pointer to this queue, so the watch must not outlive it; the
      // destructor sees to that through Dispose. Later calls hand out the source of the same
      // watch.
      watch_ = platform::Watch(stream_->Descriptor(), [this] { OnReadable(); });
      if (!watch_) return kIOReturnNoMemory;
    }
    *out = watch_.CopySource();
    return kIOReturnSuccess;
  }

  // Puts the queue back to its state before CreateQueue, which may then be called again. The
  // callout and its two pointers are kept.
  void Dispose() {
    started_ = false;
    // The watch goes before the stream because it listens on the descriptor that the stream owns.
    watch_.Reset();
    stream_.reset();
    events_.clear();
    elements_.clear();
    depth_ = 0;
  }

  // Moves what the device reported into the queue. Returns true when changes
  // of the queue's elements arrived while it was started.
  bool Pull() {
    if (!stream_) return false;
    std::vector<ChangeBurst> bursts;
    // The stream is read even while the queue is stopped, because unread changes would keep the
    // descriptor readable and the source firing. A false result can still come with last bursts,
    // so these are handled before the stream is dropped.
    bool alive = stream_->Read(bursts);
    bool arrived = false;
    for (const ChangeBurst& burst : bursts) {
      for (const ElementChange& change : burst) {
        // Filtering happens when a change is read, not when it occurs: one that was still waiting
        // in the stream when the queue was stopped is dropped.
        if (!started_ || !elements_.contains(change.cookie)) continue;
        // Set before the check for a full queue, so a change that finds no room still causes a
        // callout. With depth 2 and three changes, the first two are queued, the third is dropped
        // and the result is true.
        arrived = true;
        // A full queue keeps what it has, as the hardware's would.
        if (events_.size() >= depth_) continue;
        // Every event gets the same type, whatever the element's own; readers have to tell
        // elements apart by the cookie.
        IOHIDEventStruct event{};
        event.type = kIOHIDElementTypeInput_Misc;
        event.elementCookie = change.cookie;
        event.value = change.value;
        event.timestamp = change.timestamp;
        events_.push_back(event);
      }
    }
    if (!alive) {
      // The device has gone: nothing more will come, and a level-triggered
      // source on a hung-up socket would fire forever.
      watch_.Invalidate();
      stream_.reset();
    }
    return arrived;
  }

  void OnReadable() {
    // Pull comes first so that the stream is emptied even when no callout is set. The callout runs
    // once per wake-up, not once per event, so it should take events until kIOReturnUnderrun.
    if (Pull() && callout_ != nullptr) callout_(target_, kIOReturnSuccess, refcon_, Interface());
  }

  IOReturn NextEvent(IOHIDEventStruct* event, UInt32 timeoutMS) {
    if (event == nullptr) return kIOReturnBadArgument;
    if (depth_ == 0) return kIOReturnNotOpen;
    // The stream is read only when nothing is queued. Events that are already here are still
    // delivered after the device has gone, since Pull drops the stream but not the queue.
    if (events_.empty()) Pull();
    // A timeout of 0 only polls. The stream is tested again because the Pull above may have
    // dropped it, and then there is no descriptor to wait on.
    if (events_.empty() && timeoutMS > 0 && stream_) {
      if (platform::WaitFor(stream_->Descriptor(), POLLIN,
                            platform::Deadline::After(std::chrono::milliseconds(timeoutMS))) > 0) {
        Pull();
      }
    }
    if (events_.empty()) return kIOReturnUnderrun;
    *event = events_.front();
    events_.pop_front();
    return kIOReturnSuccess;
  }

  // The function table.
  static HRESULT QueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    if (Self(self) == nullptr || ppv == nullptr) return E_POINTER;
    // The queue answers only to the general IUnknown id. On success the caller gets the same
    // pointer with one more reference, which it must release.
    if (!SameUUID(iid, IUnknownUUID)) return E_NOINTERFACE;
    Self(self)->AddReference();
    *ppv = self;
    return S_OK;
  }
  static ULONG AddRef(void* self) { return Self(self) == nullptr ? 0 : Self(self)->AddReference(); }
  static ULONG Release(void* self) { return Self(self) == nullptr ? 0 : Self(self)->ReleaseReference(); }
  static IOReturn CreateAsyncEventSource(void* self, CFRunLoopSourceRef* source) {
    return Self(self) == nullptr ? kIOReturnBadArgument : Self(self)->CreateSource(source);
  }
  static CFRunLoopSourceRef GetAsyncEventSource(void* self) {
    // Unlike CreateAsyncEventSource, this never makes a watch; it only reports what an earlier
    // call set up.
    return Self(self) == nullptr ? nullptr : Self(self)->watch_.source();
  }
  static IOReturn CreateQueue(void* self, UInt32, UInt32 depth) {
    return Self(self) == nullptr ? kIOReturnBadArgument : Self(self)->Create(depth);
  }
  static IOReturn DisposeQueue(void* self) {
    if (Self(self) == nullptr) return kIOReturnBadArgument;
    Self(self)->Dispose();
    return kIOReturnSuccess;
  }
  static IOReturn AddElement(void* self, IOHIDElementCookie cookie, UInt32) {
    HidQueue* queue = Self(self);
    if (queue == nullptr) return kIOReturnBadArgument;
    if (queue->depth_ == 0) return kIOReturnNotOpen;
    // A set, so adding a cookie twice has no further effect and one removal takes it out. The
    // cookie is not checked against the device's elements; an unknown one is accepted and simply
    // never matches a change.
    queue->elements_.insert(cookie);
    return kIOReturnSuccess;
  }
  static IOReturn RemoveElement(void* self, IOHIDElementCookie cookie) {
    if (Self(self) == nullptr) return kIOReturnBadArgument;
    // Removing a cookie that is not there succeeds. Events of the element that are already queued
    // stay.
    Self(self)->elements_.erase(cookie);
    return kIOReturnSuccess;
  }
  static Boolean HasElement(void* self, IOHIDElementCookie cookie) {
    return Self(self) != nullptr && Self(self)->elements_.contains(cookie);
  }
  static IOReturn Start(void* self) {
    HidQueue* queue = Self(self);
    if (queue == nullptr) return kIOReturnBadArgument;
    if (platform::CallFails("start")) return kIOReturnError;
    // The order separates the two cases: no depth means CreateQueue has not succeeded, while a
    // depth without a stream means the device has gone since.
    if (queue->depth_ == 0) return kIOReturnNotReady;
    if (!queue->stream_) return kIOReturnNoDevice;
    // Changes from before the start are not the queue's business.
    std::vector<ChangeBurst> stale;
    // Only a stopped queue throws away what is waiting. Starting a running queue again reads
    // nothing, so no change is lost.
    if (!queue->started_ && !queue->stream_->Read(stale)) return kIOReturnNoDevice;
    queue->started_ = true;
    return kIOReturnSuccess;
  }
  static IOReturn Stop(void* self) {
    if (Self(self) == nullptr) return kIOReturnBadArgument;
    // Events queued so far stay and can still be fetched; only new changes are ignored until the
    // next start.
    Self(self)->started_ = false;
    return kIOReturnSuccess;
  }
  static IOReturn GetNextEvent(void* self, IOHIDEventStruct* event, AbsoluteTime, UInt32 timeoutMS) {
    return Self(self) == nullptr ? kIOReturnBadArgument : Self(self)->NextEvent(event, timeoutMS);
  }
  static IOReturn SetEventCallout(void* self, IOHIDCallbackFunction callback, void* target, void* refcon) {
    HidQueue* queue = Self(self);
    if (queue == nullptr) return kIOReturnBadArgument;
    if (platform::CallFails("setEventCallout")) return kIOReturnError;
    // A null callback turns the notices off. It can be set before or after the source is made, as
    // OnReadable looks it up at each wake-up.
    queue->callout_ = callback;
    queue->target_ = target;
    queue->refcon_ = refcon;
    return kIOReturnSuccess;
  }
  static IOReturn GetEventCallout(void* self, IOHIDCallbackFunction* callback, void** target, void** refcon) {
    HidQueue* queue = Self(self);
    if (queue == nullptr) return kIOReturnBadArgument;
    // Each output is optional, so a caller can ask for just one of the three.
    if (callback != nullptr) *callback = queue->callout_;
    if (target != nullptr) *target = queue->target_;
    if (refcon != nullptr) *refcon = queue->refcon_;
    return kIOReturnSuccess;
  }

  static IOHIDQueueInterface kTable;

  const DevicePtr device_;
  std::unique_ptr<ElementStream> stream_;
  platform::Watch watch_;  // the queue's source, made on first use
  UInt32 depth_ = 0;       // 0 until create succeeds
  bool started_ = false;
  std::set<IOHIDElementCookie> elements_;
  std::deque<IOHIDEventStruct> events_;
  IOHIDCallbackFunction callout_ = nullptr;
  void* target_ = nullptr;
  void* refcon_ = nullptr;
};

// One table serves all queues. The entries are matched to the interface's fields by position
// alone, so their order must follow the declaration in the header; the first slot is reserved and
// stays null.
IOHIDQueueInterface HidQueue::kTable = {
    nullptr,
    &HidQueue::QueryInterface,
    &HidQueue::AddRef,
    &HidQueue::Release,
    &HidQueue::CreateAsyncEventSource,
    &HidQueue::GetAsyncEventSource,
    &HidQueue::CreateQueue,
    &HidQueue::DisposeQueue,
    &HidQueue::AddElement,
    &HidQueue::RemoveElement,
    &HidQueue::HasElement,
    &HidQueue::Start,
    &HidQueue::Stop,
    &HidQueue::GetNextEvent,
    &HidQueue::SetEventCallout,
    &HidQueue::GetEventCallout,
};

// ---------------------------------------------------------------- device

class HidDevice final : public ComObject<IOHIDDeviceInterface> {
 public:
  // As with the queue, the caller receives the only reference, and the device starts out closed.
  static IOHIDDeviceInterface** Create(DevicePtr device) {
    return std::make_unique<HidDevice>(std::move(device)).release()->Interface();
  }

  explicit HidDevice(DevicePtr device) : ComObject(&kTable, this), device_(std::move(device)) {}

 private:
  static HidDevice* Self(void* self) { return From<HidDevice>(self); }

  static HRESULT QueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    if (Self(self) == nullptr || ppv == nullptr) return E_POINTER;
    if (!SameUUID(iid, IUnknownUUID) && !SameUUID(iid, kIOHIDDeviceInterfaceID)) return E_NOINTERFACE;
    Self(self)->AddReference();
    *ppv = self;
    return S_OK;
  }
  static ULONG AddRef(void* self) { return Self(self) == nullptr ? 0 : Self(self)->AddReference(); }
  static ULONG Release(void* self) { return Self(self) == nullptr ? 0 : Self(self)->ReleaseReference(); }
  // Marks the device open without opening a stream; each queue opens its own in CreateQueue. The
  // attached devices are compared by key, as the backend may make new records at every call. A
  // device that was unplugged and attached again has a new key, so this object then reports
  // kIOReturnNoDevice.
  static IOReturn Open(void* self, UInt32) {
    HidDevice* device = Self(self);
    if (device == nullptr) return kIOReturnBadArgument;
    if (platform::CallFails("open")) return kIOReturnError;
    bool present = false;
    for (const DevicePtr& attached : ActiveBackend().Devices())
      present = present || attached->key == device->device_->key;
    if (!present) return kIOReturnNoDevice;
    device->open_ = true;
    return kIOReturnSuccess;
  }
  static IOReturn Close(void* self) {
    if (Self(self) == nullptr) return kIOReturnBadArgument;
    if (!Self(self)->open_) return kIOReturnNotOpen;
    // Stops new queues from being allocated. Those handed out before have their own streams and go
    // on working.
    Self(self)->open_ = false;
    return kIOReturnSuccess;
  }
  static IOHIDQueueInterface** AllocQueue(void* self) {
    HidDevice* device = Self(self);
    if (device == nullptr || !device->open_ || platform::CallFails("allocQueue")) return nullptr;
    // The queue shares the device record rather than pointing at this object, so it may outlive
    // the device interface.
    return HidQueue::Create(device->device_);
  }

  static IOHIDDeviceInterface kTable;

  const DevicePtr device_;
  bool open_ = false;
};

IOHIDDeviceInterface HidDevice::kTable = {
    nullptr,          &HidDevice::QueryInterface, &HidDevice::AddRef,     &HidDevice::Release,
    &HidDevice::Open, &HidDevice::Close,          &HidDevice::AllocQueue,
};

// ---------------------------------------------------------------- plug-in

class HidPlugIn final : public ComObject<IOCFPlugInInterface> {
 public:
  static IOCFPlugInInterface** Create(DevicePtr device) {
    return std::make_unique<HidPlugIn>(std::move(device)).release()->Interface();
  }
  static HidPlugIn* Self(void* self) { return From<HidPlugIn>(self); }

  // Takes its own share of the record, so the plug-in doesn't depend on the registry entry staying
  // alive.
  explicit HidPlugIn(DevicePtr device) : ComObject(&kTable, this), device_(std::move(device)) {}

 private:
  static HRESULT QueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    HidPlugIn* plugIn = Self(self);
    if (plugIn == nullptr || ppv == nullptr) return E_POINTER;
    // Asking for the device interface makes a new object each time, with its own count and open
    // state, instead of adding a reference to the plug-in. The caller may release the plug-in at
    // once and keep the device.
    if (SameUUID(iid, kIOHIDDeviceInterfaceID)) {
      *ppv = HidDevice::Create(plugIn->device_);
      return S_OK;
    }
    if (!SameUUID(iid, IUnknownUUID) && !SameUUID(iid, kIOCFPlugInInterfaceID)) return E_NOINTERFACE;
    plugIn->AddReference();
    *ppv = self;
    return S_OK;
  }
  static ULONG AddRef(void* self) { return Self(self) == nullptr ? 0 : Self(self)->AddReference(); }
  static ULONG Release(void* self) { return Self(self) == nullptr ? 0 : Self(self)->ReleaseReference(); }

  static IOCFPlugInInterface kTable;

  const DevicePtr device_;
};

// Filled by position like the other tables, so the entries must keep the order of the interface's
// fields.
IOCFPlugInInterface HidPlugIn::kTable = {
    nullptr, &HidPlugIn::QueryInterface, &HidPlugIn::AddRef, &HidPlugIn::Release, 1, 0,
};

}  // namespace
}  // namespace platform::iokit

using namespace platform::iokit;

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore) {
  // The service must name a registry entry; any other object is rejected together with the null
  // arguments.
  auto entry = LookupAs<RegistryEntry>(service);
  if (entry == nullptr || pluginType == nullptr || interfaceType == nullptr || theInterface == nullptr) {
    return kIOReturnBadArgument;
  }
  if (platform::CallFails("IOCreatePlugInInterfaceForService")) return kIOReturnError;
  // Only the HID device level of the registry has a plug-in, and only for this pair of types. On
  // any failure the caller's outputs are left untouched.
  if (entry->level != EntryLevel::HidDevice || !CFEqual(pluginType, kIOHIDDeviceUserClientTypeID) ||
      !CFEqual(interfaceType, kIOCFPlugInInterfaceID)) {
    return kIOReturnUnsupported;
  }
  *theInterface = HidPlugIn::Create(entry->device);
  // The score is optional and is always 0, as there is just one plug-in to choose from.
  if (theScore != nullptr) *theScore = 0;
  return kIOReturnSuccess;
}
