/*
 * Provides the two CFBoolean constants as immortal objects and reads the flag back from them.
 * Object builds the pair on first use and hands out the same two afterwards.
 */
#include <CoreFoundation/CFNumber.h>

#include <string>

#include "cf/Ref.h"

namespace {

// The two booleans are static objects: never counted, never freed.
struct BooleanObject : CFObject {
  explicit BooleanObject(bool flag) : CFObject(TypeID()), value(flag) { immortal = true; }

  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFBoolean");
    return id;
  }
  CFHashCode Hash() const override { return value ? 1 : 0; }
  std::string Describe() const override { return value ? "<CFBoolean>{value = true}" : "<CFBoolean>{value = false}"; }

  const bool value;
};

// Function-local statics are constructed when first reached, so the constants below can be
// initialized from them at startup without depending on initialization order elsewhere.
const BooleanObject& Object(bool value) {
  static const BooleanObject trueObject(true);
  static const BooleanObject falseObject(false);
  return value ? trueObject : falseObject;
}

}  // namespace

const CFBooleanRef kCFBooleanTrue = platform::ToRef<CFBooleanRef>(&Object(true));
const CFBooleanRef kCFBooleanFalse = platform::ToRef<CFBooleanRef>(&Object(false));

CFTypeID CFBooleanGetTypeID(void) { return BooleanObject::TypeID(); }

// A reference that Cast turns into null reads as false.
Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const BooleanObject* object = platform::Cast<BooleanObject>(boolean);
  return object != nullptr && object->value;
}
