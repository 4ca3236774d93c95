// The two run-loop mode names.
//
// They are placeholders until the layer's CFString is merged: then each becomes
// a constant CFString with the same text, and this type goes away. Loops compare
// modes by identity or CFEqual, so nothing else changes with them.
#include <CoreFoundation/CFRunLoop.h>

#include <string>

#include "core/Object.h"

namespace {

class ModeName final : public CFObject {
 public:
  explicit ModeName(const char* name) : CFObject(TypeID()), name_(name) {}
  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFRunLoopMode");
    return id;
  }
  std::string Describe() const override { return name_; }

 private:
  const char* name_;
};

CFRunLoopMode MakeMode(const char* name) {
  CFObject* mode = platform::MakeImmortal(platform::New<ModeName>(name));
  return reinterpret_cast<CFRunLoopMode>(mode);
}

}  // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = MakeMode("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = MakeMode("kCFRunLoopCommonModes");
