// The panel's walk over a HID interface's "Elements" property, on arbitrary
// property trees built from the input: dictionaries, arrays, numbers of every
// width, strings, data and booleans, nested up to the depth the layer's
// property lists allow (deeper trees never reach the walk). The cookies the
// walk picks must be the ones a separate, iterative walk over the same tree
// finds, and the walk must not keep or leak anything.
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "PanelTestAccess.h"
#include "panel/PanelButtonReader.h"

namespace {

using ReaderAccess = PanelButtonReaderTestAccess;

// As deep as a property list the layer reads may be; the registry refuses
// deeper ones.
constexpr int kMaxDepth = 128;

CFStringRef Key(fuzzing::Reader& input) {
  static const CFStringRef kKeys[] = {CFSTR("Elements"),  CFSTR("Size"), CFSTR("ElementCookie"), CFSTR("Usage"),
                                      CFSTR("UsagePage"), CFSTR("Type"), CFSTR("ReportID"),      CFSTR("")};
  uint8_t choice = input.Byte();
  if (choice < std::size(kKeys)) return static_cast<CFStringRef>(CFRetain(kKeys[choice]));
  std::span<const uint8_t> text = input.Take(choice % 8);
  return CFStringCreateWithBytes(kCFAllocatorDefault, text.data(), static_cast<CFIndex>(text.size()),
                                 kCFStringEncodingMacRoman, false);
}

CFNumberRef Number(fuzzing::Reader& input) {
  uint8_t kind = input.Byte() % 6;
  uint64_t raw = input.U32();
  raw |= static_cast<uint64_t>(input.U32()) << 32;
  switch (kind) {
    case 0: {
      SInt8 v = static_cast<SInt8>(raw);
      return CFNumberCreate(nullptr, kCFNumberSInt8Type, &v);
    }
    case 1: {
      SInt16 v = static_cast<SInt16>(raw);
      return CFNumberCreate(nullptr, kCFNumberSInt16Type, &v);
    }
    case 2: {
      SInt32 v = static_cast<SInt32>(raw);
      return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    }
    case 3: {
      SInt64 v = static_cast<SInt64>(raw);
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }
    case 4: {
      float v = 0;
      uint32_t bits = static_cast<uint32_t>(raw);
      std::memcpy(&v, &bits, sizeof v);
      return CFNumberCreate(nullptr, kCFNumberFloat32Type, &v);
    }
    default: {
      double v = 0;
      std::memcpy(&v, &raw, sizeof v);
      return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
    }
  }
}

// A new value (owned) built from the input; an empty dictionary once the
// input is used up.
CFTypeRef Value(fuzzing::Reader& input, int depth) {
  uint8_t tag = input.Byte();
  switch (tag % 6) {
    case 0: {
      CFMutableDictionaryRef dictionary =
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      for (int n = tag / 6 % 8; n > 0 && depth < kMaxDepth; --n) {
        CFStringRef key = Key(input);
        CFTypeRef value = Value(input, depth + 1);
        CFDictionarySetValue(dictionary, key, value);
        CFRelease(key);
        CFRelease(value);
      }
      return dictionary;
    }
    case 1: {
      CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (int n = tag / 6 % 8; n > 0 && depth < kMaxDepth; --n) {
        CFTypeRef value = Value(input, depth + 1);
        CFArrayAppendValue(array, value);
        CFRelease(value);
      }
      return array;
    }
    case 2:
      return Number(input);
    case 3: {
      std::span<const uint8_t> text = input.Take(tag / 6 % 8);
      return CFStringCreateWithBytes(nullptr, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingMacRoman,
                                     false);
    }
    case 4:
      return CFRetain(tag / 6 % 2 == 0 ? kCFBooleanFalse : kCFBooleanTrue);
    default: {
      std::span<const uint8_t> bytes = input.Take(tag / 6 % 8);
      return CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    }
  }
}

struct Cookies {
  IOHIDElementCookie kind = 0;
  IOHIDElementCookie direct = 0;
  IOHIDElementCookie rsln = 0;
};

bool Int32Of(CFDictionaryRef dictionary, CFStringRef key, SInt32* value) {
  CFTypeRef number = CFDictionaryGetValue(dictionary, key);
  return number != nullptr && CFGetTypeID(number) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, value);
}

// What the walk must find: the last element, in depth-first order (an
// element before its children, array items in order), whose usage matches.
Cookies ExpectedCookies(CFTypeRef root, SInt32 kindUsage, SInt32 directUsage, SInt32 rslnUsage) {
  Cookies found;
  std::vector<CFTypeRef> pending{root};
  while (!pending.empty()) {
    CFTypeRef object = pending.back();
    pending.pop_back();
    if (object == nullptr) continue;
    if (CFGetTypeID(object) == CFArrayGetTypeID()) {
      const auto* array = static_cast<CFArrayRef>(object);
      for (CFIndex i = CFArrayGetCount(array); i > 0; --i) pending.push_back(CFArrayGetValueAtIndex(array, i - 1));
    } else if (CFGetTypeID(object) == CFDictionaryGetTypeID()) {
      const auto* element = static_cast<CFDictionaryRef>(object);
      SInt32 cookie = 0;
      SInt32 usage = 0;
      if (CFDictionaryGetValue(element, CFSTR("Size")) != nullptr &&
          Int32Of(element, CFSTR("ElementCookie"), &cookie) && Int32Of(element, CFSTR("Usage"), &usage)) {
        auto asCookie = static_cast<IOHIDElementCookie>(cookie);
        if (kindUsage != 0 && usage == kindUsage) found.kind = asCookie;
        if (directUsage != 0 && usage == directUsage) found.direct = asCookie;
        if (rslnUsage != 0 && usage == rslnUsage) found.rsln = asCookie;
      }
      pending.push_back(CFDictionaryGetValue(element, CFSTR("Elements")));
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LiveCounts live;
  fuzzing::Reader input(data, size);
  // Small usages, so that the tree's usages match them often; 0 turns one off.
  SInt32 kindUsage = input.Byte() % 16;
  SInt32 directUsage = input.Byte() % 16;
  SInt32 rslnUsage = input.Byte() % 16;
  {
    CFTypeRef tree = Value(input, 0);
    PanelButtonReader reader(0x2fb7, 0x0417, kindUsage, directUsage, rslnUsage);
    ReaderAccess::WalkElements(reader, tree);
    Cookies expected = ExpectedCookies(tree, kindUsage, directUsage, rslnUsage);
    FUZZ_CHECK(ReaderAccess::KindCookie(reader) == expected.kind);
    FUZZ_CHECK(ReaderAccess::DirectCookie(reader) == expected.direct);
    FUZZ_CHECK(ReaderAccess::RslnCookie(reader) == expected.rsln);
    // The walk only reads.
    FUZZ_CHECK(CFGetRetainCount(tree) == 1 || CFGetTypeID(tree) == CFBooleanGetTypeID());
    CFRelease(tree);
  }
  live.ExpectUnchanged();
  return 0;
}
