// Small helpers for the Core Foundation tests.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace cf_test {

// Owns one CF reference for the length of a scope.
template <typename Ref>
class Owned {
 public:
  explicit Owned(Ref ref = nullptr) : ref_(ref) {}
  ~Owned() { CFRelease(ref_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Ref get() const { return ref_; }
  operator Ref() const { return ref_; }

 private:
  Ref ref_;
};

inline CFStringRef Str(const char* utf8) { return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8); }

inline std::u16string Units(CFStringRef string) {
  std::u16string units(CFStringGetLength(string), u'\0');
  CFStringGetCharacters(string, CFRangeMake(0, units.size()), reinterpret_cast<UniChar*>(units.data()));
  return units;
}

}  // namespace cf_test
