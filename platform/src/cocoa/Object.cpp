// NSObject's reference count and the release pools.
#include <Cocoa/NSObject.h>
#include <Cocoa/NSString.h>

#include <cstdio>
#include <vector>

#include "base/Live.h"

using platform::Live;
using platform::LiveKind;

NSObject::NSObject() { Live::Add(LiveKind::CFObjects); }

NSObject::~NSObject() {
  if (!permanent_) Live::Remove(LiveKind::CFObjects);
}

void NSObject::MakePermanent() {
  if (permanent_) return;
  permanent_ = true;
  Live::Remove(LiveKind::CFObjects);
}

NSObject* NSObject::alloc() { return Allocate<NSObject>(); }

NSObject* NSObject::init() { return this; }

NSObject* NSObject::retain() {
  if (!permanent_) refCount_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void NSObject::release() {
  if (permanent_) return;
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

NSObject* NSObject::autorelease() {
  NSAutoreleasePool::addObject(this);
  return this;
}

NSUInteger NSObject::retainCount() const {
  return permanent_ ? static_cast<NSUInteger>(-1) : static_cast<NSUInteger>(refCount_.load());
}

NSString* NSObject::description() {
  char text[64];
  std::snprintf(text, sizeof text, "<NSObject: %p>", static_cast<void*>(this));
  return NSString::stringWithCString(text);
}

BOOL NSObject::isEqual(NSObject* other) { return other == this; }

// ---- Release pools ----

struct NSAutoreleasePool::Objects {
  std::vector<NSObject*> list;
};

namespace {

// The open pools of this thread, innermost last. A program may end with pools
// still open (the utility launcher's never drain), so the list is never
// destroyed: what the pools hold stays reachable to the end.
std::vector<NSAutoreleasePool*>& OpenPools() {
  thread_local auto* const pools = new std::vector<NSAutoreleasePool*>;
  return *pools;
}

}  // namespace

NSAutoreleasePool* NSAutoreleasePool::alloc() { return Allocate<NSAutoreleasePool>(); }

NSAutoreleasePool* NSAutoreleasePool::init() {
  objects_ = new Objects;
  open_ = true;
  OpenPools().push_back(this);
  return this;
}

void NSAutoreleasePool::addObject(NSObject* object) {
  // Without a pool the reference stays taken for good, as on the platform.
  if (object == nullptr || OpenPools().empty()) return;
  OpenPools().back()->objects_->list.push_back(object);
}

void NSAutoreleasePool::drain() {
  if (open_) {
    // Pools opened inside this one go first.
    while (!OpenPools().empty() && OpenPools().back() != this) OpenPools().back()->drain();
    if (!OpenPools().empty()) OpenPools().pop_back();
    open_ = false;
    // Releasing an object may autorelease others into this pool's list (a
    // description built in a destructor, say); take them too.
    OpenPools().push_back(this);
    while (!objects_->list.empty()) {
      std::vector<NSObject*> batch;
      batch.swap(objects_->list);
      for (NSObject* object : batch) object->release();
    }
    OpenPools().pop_back();
  }
  release();
}

NSAutoreleasePool::~NSAutoreleasePool() { delete objects_; }
