/*
 * Implements the type registry and the basic CF calls on top of CFObject. Type names sit in a
 * mutex-guarded list whose index is the type id, and equality, hashing and description go to the
 * object's virtual methods. CFRelease balances the live count that platform::New raised.
 */
#include "base/Object.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = nullptr;

namespace platform {
namespace {

// A function-local static, so types can be registered while other files' globals are still being
// initialised.
std::mutex& TypeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<const char*>& TypeNames() {
  // Slot 0 is taken, so the first registered type gets id 1 and no real type shares the 0 that
  // CFGetTypeID returns for null.
  static std::vector<const char*> names{"CFType"};
  return names;
}

}  // namespace

// Only the pointer is stored, so name must last as long as the process, as a string literal does.
CFTypeID RegisterType(const char* name) {
  std::lock_guard lock(TypeMutex());
  TypeNames().push_back(name);
  return TypeNames().size() - 1;
}

const char* TypeName(CFTypeID type) {
  std::lock_guard lock(TypeMutex());
  return type < TypeNames().size() ? TypeNames()[type] : "CFType";
}

}  // namespace platform

std::string CFObject::Describe() const {
  char text[96];
  std::snprintf(text, sizeof text, "<%s %p>", platform::TypeName(typeID), static_cast<const void*>(this));
  return text;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) return nullptr;
  auto* object = const_cast<CFObject*>(platform::AsObject(cf));
  if (!object->immortal) object->refCount.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) return;
  auto* object = const_cast<CFObject*>(platform::AsObject(cf));
  if (object->immortal) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release order makes other threads' earlier writes visible before the delete.
  if (object->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete object;
    platform::Live::Remove(platform::LiveKind::CFObjects);
  }
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) return 0;
  const CFObject* object = platform::AsObject(cf);
  return object->immortal ? INTPTR_MAX : object->refCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : platform::AsObject(cf)->typeID; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  if (cf1 == cf2) return true;
  if (cf1 == nullptr || cf2 == nullptr) return false;
  const CFObject* a = platform::AsObject(cf1);
  const CFObject* b = platform::AsObject(cf2);
  // Types are compared first because Equal may rely on the other object having its own type.
  return a->typeID == b->typeID && a->Equal(*b);
}

CFHashCode CFHash(CFTypeRef cf) { return cf == nullptr ? 0 : platform::AsObject(cf)->Hash(); }

void CFShow(CFTypeRef obj) {
  std::string text = obj == nullptr ? "(null)" : platform::AsObject(obj)->Describe();
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}
