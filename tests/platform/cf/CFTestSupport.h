// Small helpers for the Core Foundation tests.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "base/CFRef.h"

namespace cf_test {

// Returns an owned reference, so callers wrap it in CFRef to release it.
inline CFStringRef Str(const char* utf8) { return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8); }

// Counts UTF-16 units, so a surrogate pair fills two elements.
inline std::u16string Units(CFStringRef string) {
  std::u16string units(CFStringGetLength(string), u'\0');
  CFStringGetCharacters(string, CFRangeMake(0, units.size()), reinterpret_cast<UniChar*>(units.data()));
  return units;
}

}  // namespace cf_test
