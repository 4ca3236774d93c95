// The layer's object model. Every CF-style object is a C++ object derived from
// CFObject; the C API hands out pointers to it as opaque refs. Objects are
// created with platform::New and destroyed by the last CFRelease. Immortal
// objects (constant strings, the two booleans) ignore retain and release and
// are not counted as live.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/Live.h"

// Declared opaque in the public headers; defined here so that every object type
// can derive from it.
struct CFObject {
  explicit CFObject(CFTypeID type) : typeID(type) {}
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;
  virtual ~CFObject() = default;

  // Same-type comparison; CFEqual has already checked identity and type.
  virtual bool Equal(const CFObject& other) const { return this == &other; }
  virtual CFHashCode Hash() const { return reinterpret_cast<CFHashCode>(this) >> 4; }
  // What CFShow prints, without the trailing line feed.
  virtual std::string Describe() const;

  const CFTypeID typeID;
  std::atomic<long> refCount{1};
  bool immortal = false;
};

namespace platform {

// Hands out a process-wide unique type id for a named object type. Each type
// keeps its id in a function-local static.
CFTypeID RegisterType(const char* name);
// The registered name of a type id, for descriptions; "CFType" when unknown.
const char* TypeName(CFTypeID type);

// Creates a counted object with one reference, owned by the caller.
template <typename T, typename... Args>
T* New(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  Live::Add(LiveKind::CFObjects);
  return object;
}

// Marks an object that lives for the whole process and is not counted.
template <typename T>
T* MakeImmortal(T* object) {
  if (!object->immortal) {
    object->immortal = true;
    Live::Remove(LiveKind::CFObjects);
  }
  return object;
}

inline const CFObject* AsObject(CFTypeRef ref) { return static_cast<const CFObject*>(ref); }

// Returns the object as T when its type id matches, else null.
template <typename T>
const T* Cast(CFTypeRef ref) {
  if (ref == nullptr || AsObject(ref)->typeID != T::TypeID()) return nullptr;
  return static_cast<const T*>(AsObject(ref));
}
template <typename T>
T* CastMutable(CFTypeRef ref) {
  return const_cast<T*>(Cast<T>(ref));
}

}  // namespace platform
