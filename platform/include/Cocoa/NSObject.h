// The root class: a reference count with the platform's alloc / init /
// retain / release / autorelease rules, and release pools.
//
// An object starts with one reference, owned by whoever called alloc (or a
// method whose name begins with "alloc", "new" or "copy"); every other method
// returns an object that the innermost release pool of the thread owns. The
// last release deletes the object. Each live object counts as one
// PlatformResourceKind::CFObjects resource, so tests can see leaks.
#pragma once

#include <Cocoa/NSObjCRuntime.h>

#include <atomic>

class NSObject {
 public:
  // Subclasses are made with their own static alloc(); a plain NSObject with this one.
  static NSObject* alloc();
  // Sets the object up; returns it (or nil when it cannot be set up, after releasing it).
  virtual NSObject* init();

  NSObject* retain();
  void release();
  // Hands one reference to the innermost release pool of this thread. Without
  // a pool the reference is never given back.
  NSObject* autorelease();
  NSUInteger retainCount() const;

  // A text for logging (%@), owned by the release pool.
  virtual NSString* description();
  virtual BOOL isEqual(NSObject* other);

  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

 protected:
  NSObject();
  // Only release deletes an object.
  virtual ~NSObject();
  // For objects that live for the whole process (constant strings, shared
  // instances): retain and release do nothing and the object is not counted.
  void MakePermanent();
  // What a subclass's alloc() returns: a new object with one reference.
  template <typename T>
  static T* Allocate() {
    return new T();
  }

 private:
  std::atomic<long> refCount_{1};
  bool permanent_ = false;
};

// A release pool: every object autoreleased on this thread while the pool is
// the innermost one is released once when the pool is drained. Pools nest.
class NSAutoreleasePool : public NSObject {
 public:
  static NSAutoreleasePool* alloc();
  // Makes this pool the innermost one of the thread.
  NSAutoreleasePool* init() override;
  // Drains the pools opened inside this one, releases this pool's objects and
  // then the pool itself.
  void drain();

  static void addObject(NSObject* object);

 protected:
  ~NSAutoreleasePool() override;

 private:
  friend class NSObject;
  NSAutoreleasePool() = default;
  struct Objects;
  Objects* objects_ = nullptr;
  bool open_ = false;
};
