/*
 * Converts property-list values in both directions between CF objects and libplist nodes by
 * recursive descent. Each direction has one dispatcher that picks a conversion by the value's
 * type, and its array and dictionary helpers call back into it with the depth raised by one. A
 * conversion is all or nothing: a null from a child makes the enclosing collection null as well,
 * up to the root. The input is only read, and the result belongs to the caller.
 */
#include "prefs/CFPlist.h"

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "base/CFRef.h"
#include "prefs/PlistScalars.h"

namespace platform::prefs {
namespace {

// No property list the layer reads nests deeper (see kMaxNesting); the limit
// also stops a collection that contains itself.
constexpr int kMaxDepth = kMaxNesting;

// Declared ahead because the array and dictionary helpers and this dispatcher call each other.
Plist FromCF(CFTypeRef object, int depth);

Plist NumberFromCF(CFNumberRef number) {
  if (CFNumberIsFloatType(number)) {
    double value = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &value);
    return Plist(plist_new_real(value));
  }
  // Values above INT64_MAX need their own path: 2^63 and -2^63 have the same 64 bits, so the bits
  // alone cannot tell which number was meant.
  if (CFNumberGetType(number) == kPlatformNumberUInt64Type) {
    UInt64 value = 0;
    CFNumberGetValue(number, kPlatformNumberUInt64Type, &value);
    return NewUnsignedInteger(value);
  }
  // libplist keeps every integer as 64 bits; a negative value round-trips
  // through the two's-complement pattern and is written with its sign.
  SInt64 value = 0;
  CFNumberGetValue(number, kCFNumberSInt64Type, &value);
  return Plist(plist_new_uint(static_cast<uint64_t>(value)));
}

Plist ArrayFromCF(CFArrayRef array, int depth) {
  Plist result(plist_new_array());
  CFIndex count = CFArrayGetCount(array);
  for (CFIndex i = 0; i < count; ++i) {
    // A child that cannot be converted discards the whole array, since leaving it out would shift
    // the later indexes.
    Plist item = FromCF(CFArrayGetValueAtIndex(array, i), depth + 1);
    if (!item) return Plist();
    // The new parent takes ownership of the node, so the wrapper must let go of it or it would be
    // freed twice.
    plist_array_append_item(result.get(), item.Release());
  }
  return result;
}

Plist DictionaryFromCF(CFDictionaryRef dictionary, int depth) {
  CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  // Fills both vectors in matching order, so index i is one pair. The pointers are borrowed from
  // the dictionary and are not released here.
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  Plist result(plist_new_dict());
  for (CFIndex i = 0; i < count; ++i) {
    std::optional<std::string> key = Utf8String(keys[static_cast<size_t>(i)]);
    if (!key) return Plist();
    Plist value = FromCF(values[static_cast<size_t>(i)], depth + 1);
    if (!value) return Plist();
    plist_dict_set_item(result.get(), key->c_str(), value.Release());
  }
  return result;
}

// The root has depth 0; a value at kMaxDepth is still converted and one level deeper gives null.
// The null test comes first because CFGetTypeID needs a real object.
Plist FromCF(CFTypeRef object, int depth) {
  if (object == nullptr || depth > kMaxDepth) return Plist();
  CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    std::optional<std::string> text = Utf8String(object);
    return text ? Plist(plist_new_string(text->c_str())) : Plist();
  }
  if (type == CFNumberGetTypeID()) return NumberFromCF(static_cast<CFNumberRef>(object));
  if (type == CFBooleanGetTypeID()) {
    return Plist(plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(object)) ? 1 : 0));
  }
  if (type == CFDataGetTypeID()) {
    const auto* data = static_cast<CFDataRef>(object);
    CFIndex length = CFDataGetLength(data);
    const UInt8* bytes = CFDataGetBytePtr(data);
    // Empty data may come with a null byte pointer, so libplist is given a valid address along
    // with length 0.
    static const char kEmpty = 0;
    return Plist(
        plist_new_data(length == 0 ? &kEmpty : reinterpret_cast<const char*>(bytes), static_cast<uint64_t>(length)));
  }
  if (type == CFDateGetTypeID()) return NewDate(CFDateGetAbsoluteTime(static_cast<CFDateRef>(object)));
  if (type == CFArrayGetTypeID()) return ArrayFromCF(static_cast<CFArrayRef>(object), depth);
  if (type == CFDictionaryGetTypeID()) return DictionaryFromCF(static_cast<CFDictionaryRef>(object), depth);
  return Plist();
}

// Returns a new string that the caller must release, or null when the text is null or is not valid
// UTF-8.
CFStringRef StringFromUtf8(const char* text) {
  if (text == nullptr) return nullptr;
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text),
                                 static_cast<CFIndex>(std::char_traits<char>::length(text)), kCFStringEncodingUTF8,
                                 false);
}

CFTypeRef ToCF(plist_t node, int depth);

CFTypeRef ArrayToCF(plist_t node, int depth) {
  // The wrapper owns the unfinished array, so an early return releases it together with the items
  // added so far.
  CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!array) return nullptr;
  uint32_t count = plist_array_get_size(node);
  for (uint32_t i = 0; i < count; ++i) {
    CFRef<CFTypeRef> item(ToCF(plist_array_get_item(node, i), depth + 1));
    if (!item) return nullptr;
    // The array retains the item through its callbacks, and the wrapper drops its own reference at
    // the end of the round.
    CFArrayAppendValue(array.get(), item.get());
  }
  return array.Release();
}

CFTypeRef DictionaryToCF(plist_t node, int depth) {
  CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!dictionary) return nullptr;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  // The iterator is a separate allocation; owning it here frees it on the early returns too.
  MallocPtr<void> ownIter(iter);
  for (;;) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, iter, &rawKey, &value);
    // A null key is how libplist reports that no entries are left.
    if (rawKey == nullptr) break;
    // The key is a copy to be freed in each round, while the value still belongs to the dictionary
    // node and must not be freed.
    MallocPtr<char> ownKey(rawKey);
    CFRef<CFStringRef> key(StringFromUtf8(rawKey));
    if (!key) return nullptr;
    CFRef<CFTypeRef> item(ToCF(value, depth + 1));
    if (!item) return nullptr;
    CFDictionarySetValue(dictionary.get(), key.get(), item.get());
  }
  return dictionary.Release();
}

// Whatever the type, a non-null result carries one reference that the caller must release.
CFTypeRef ToCF(plist_t node, int depth) {
  if (node == nullptr || depth > kMaxDepth) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      MallocPtr<char> own(text);
      return StringFromUtf8(text);
    }
    case PLIST_UINT: {
      std::optional<IntegerValue> integer = IntegerValueOf(node);
      if (!integer) return nullptr;
      // The isUnsigned flag decides how the bits are read: all 64 bits set is 18446744073709551615
      // when unsigned and -1 when signed.
      if (integer->isUnsigned) return CFNumberCreate(kCFAllocatorDefault, kPlatformNumberUInt64Type, &integer->bits);
      auto value = static_cast<SInt64>(integer->bits);
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      // The boolean constants are shared objects; retaining one lets the caller release it like
      // any other result.
      return CFRetain(value ? kCFBooleanTrue : kCFBooleanFalse);
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      MallocPtr<char> own(bytes);
      // CFIndex is signed, so a greater length would turn negative in the cast below.
      if (length > static_cast<uint64_t>(std::numeric_limits<CFIndex>::max())) return nullptr;
      return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes), static_cast<CFIndex>(length));
    }
    case PLIST_DATE: {
      std::optional<double> time = DateValue(node);
      return time ? CFDateCreate(kCFAllocatorDefault, *time) : nullptr;
    }
    case PLIST_ARRAY:
      return ArrayToCF(node, depth);
    case PLIST_DICT:
      return DictionaryToCF(node, depth);
    default:
      return nullptr;
  }
}

}  // namespace

// Works in two passes: the first only measures the UTF-8 size, the second fills a buffer of
// exactly that size.
std::optional<std::string> Utf8String(CFTypeRef string) {
  if (string == nullptr || CFGetTypeID(string) != CFStringGetTypeID()) return std::nullopt;
  const auto* text = static_cast<CFStringRef>(string);
  CFRange all = CFRangeMake(0, CFStringGetLength(text));
  CFIndex size = 0;
  // The call returns how many UTF-16 units it converted, while size receives bytes: "é" gives 1
  // and 2. With a loss byte of 0 it stops at a unit that has no UTF-8 form, such as a lone
  // surrogate, so a smaller count means the text cannot be kept whole.
  if (CFStringGetBytes(text, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size) != all.length) {
    return std::nullopt;
  }
  std::string result(static_cast<size_t>(size), '\0');
  CFStringGetBytes(text, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(result.data()), size, nullptr);
  // libplist keeps strings as C strings; an embedded zero would cut the value
  // short without notice.
  if (result.find('\0') != std::string::npos) return std::nullopt;
  return result;
}

Plist PlistFromCF(CFTypeRef object) { return FromCF(object, 0); }

CFTypeRef CFFromPlist(plist_t node) { return ToCF(node, 0); }

}  // namespace platform::prefs
