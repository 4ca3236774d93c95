// CFUUID: sixteen bytes in a CF object. Constant UUIDs are made once per byte
// value and live for the whole process, so that the interface identifiers can
// be compared by identity as well as by value.
#include <CoreFoundation/CFUUID.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "base/Object.h"
#include "cf/Ref.h"

namespace {

using Bytes = std::array<UInt8, 16>;

class UUIDObject final : public CFObject {
 public:
  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFUUID");
    return id;
  }
  explicit UUIDObject(const Bytes& value) : CFObject(TypeID()), bytes(value) {}
  bool Equal(const CFObject& other) const override { return bytes == static_cast<const UUIDObject&>(other).bytes; }
  CFHashCode Hash() const override {
    CFHashCode hash = 0;
    for (UInt8 byte : bytes) hash = hash * 31 + byte;
    return hash;
  }
  const Bytes bytes;
};

Bytes FromStruct(const CFUUIDBytes& value) {
  Bytes bytes;
  std::memcpy(bytes.data(), &value, bytes.size());
  return bytes;
}

}  // namespace

CFTypeID CFUUIDGetTypeID(void) { return UUIDObject::TypeID(); }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
  static std::mutex mutex;
  // The table is never destroyed, like the objects in it, so constant UUIDs
  // stay valid while other static objects are torn down at exit.
  using Table = std::map<Bytes, UUIDObject*>;
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table& constants = *new (storage) Table;
  Bytes bytes{byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
              byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
  std::lock_guard lock(mutex);
  auto found = constants.find(bytes);
  if (found == constants.end()) {
    found = constants.emplace(bytes, platform::MakeImmortal(platform::New<UUIDObject>(bytes))).first;
  }
  return platform::ToRef<CFUUIDRef>(found->second);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes value{};
  const auto* object = platform::Cast<UUIDObject>(uuid);
  if (object != nullptr) std::memcpy(&value, object->bytes.data(), sizeof value);
  return value;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return platform::ToRef<CFUUIDRef>(platform::New<UUIDObject>(FromStruct(bytes)));
}
