/*
 * Implements CFData as an object owning a byte vector, which is copied from the caller on creation
 * and grown by appending when the data is mutable. The accessors resolve the reference through Get
 * and answer bad input with zero, null or no action. Equality compares all bytes, while hashing
 * and printing look at a bounded prefix.
 */
#include <CoreFoundation/CFData.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cf/Ref.h"

namespace {

struct DataObject : CFObject {
  DataObject(std::vector<UInt8> content, bool mutableData, CFIndex limit)
      : CFObject(TypeID()), bytes(std::move(content)), isMutable(mutableData), capacity(limit) {}

  static CFTypeID TypeID() {
    static const CFTypeID id = platform::RegisterType("CFData");
    return id;
  }
  bool Equal(const CFObject& other) const override { return bytes == static_cast<const DataObject&>(other).bytes; }
  CFHashCode Hash() const override {
    // FNV-1a over at most the first 80 bytes keeps hashing big buffers cheap.
    CFHashCode hash = 1469598103934665603ULL;
    // Buffers of one length that differ only after byte 80 share a hash and are told apart by
    // Equal.
    for (size_t i = 0; i < bytes.size() && i < 80; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
    // Mixing in the length separates buffers with the same first 80 bytes but different sizes.
    return hash ^ bytes.size();
  }
  std::string Describe() const override {
    std::string text = "<CFData>{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
    // Two hex digits and the terminating zero.
    char hex[3];
    for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      text += hex;
    }
    if (bytes.size() > 64) text += "...";
    return text + "}";
  }

  std::vector<UInt8> bytes;
  const bool isMutable;
  const CFIndex capacity;  // 0: unlimited
};

const DataObject* Get(CFDataRef ref) { return platform::Cast<DataObject>(ref); }

}  // namespace

CFTypeID CFDataGetTypeID(void) { return DataObject::TypeID(); }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  std::vector<UInt8> content(bytes, bytes + length);
  return platform::ToRef<CFDataRef>(platform::New<DataObject>(std::move(content), false, 0));
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
  if (capacity < 0) return nullptr;
  return platform::ToMutableRef<CFMutableDataRef>(platform::New<DataObject>(std::vector<UInt8>(), true, capacity));
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length) {
  DataObject* data = platform::CastMutable<DataObject>(theData);
  assert(data == nullptr || data->isMutable);
  if (data == nullptr || !data->isMutable || length <= 0 || bytes == nullptr) return;
  // An append that would pass the limit is refused whole: 8 bytes held, capacity 10 and 3 more
  // leave the data unchanged.
  if (data->capacity > 0 && static_cast<CFIndex>(data->bytes.size()) + length > data->capacity) return;
  // Growing may move the storage, so pointers obtained earlier from CFDataGetBytePtr must be
  // fetched again.
  data->bytes.insert(data->bytes.end(), bytes, bytes + length);
}

CFIndex CFDataGetLength(CFDataRef theData) {
  const DataObject* data = Get(theData);
  return data == nullptr ? 0 : static_cast<CFIndex>(data->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  const DataObject* data = Get(theData);
  // Empty data also gives null, so null alone does not tell a missing object from an empty one.
  return data == nullptr || data->bytes.empty() ? nullptr : data->bytes.data();
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer) {
  const DataObject* data = Get(theData);
  if (data == nullptr || buffer == nullptr || range.location < 0 || range.length < 0 ||
      range.location + range.length > static_cast<CFIndex>(data->bytes.size())) {
    return;
  }
  // The guard keeps memcpy from being given the null pointer that an empty vector may return.
  if (range.length > 0) std::memcpy(buffer, data->bytes.data() + range.location, range.length);
}
