// Small bridges between Core Foundation values and standard C++ ones, for the
// receiver's own code: owned references that release themselves, and text.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace scanreceiver {

// Owns one reference of a Core Foundation object and releases it when it goes.
template <typename Ref>
class CFHolder {
 public:
  CFHolder() = default;
  explicit CFHolder(Ref ref) : ref_(ref) {}
  CFHolder(CFHolder&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CFHolder& operator=(CFHolder&& other) noexcept {
    if (this != &other) {
      if (ref_ != nullptr) CFRelease(ref_);
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;
  ~CFHolder() {
    if (ref_ != nullptr) CFRelease(ref_);
  }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  Ref ref_ = nullptr;
};

// The string's text in UTF-8; "" for null.
std::string Utf8(CFStringRef string);
// A new string from UTF-8 text (owned by the holder); null when it is not UTF-8.
CFHolder<CFStringRef> MakeCFString(std::string_view text);
// The value as text when it is a string, as a whole number when it is a number.
std::optional<std::string> StringValue(CFTypeRef value);
std::optional<long> NumberValue(CFTypeRef value);

// Four-character codes as text ("z411") and back; nothing unless exactly four
// printable ASCII characters.
std::string FourCharText(OSType code);
std::optional<OSType> FourCharCode(std::string_view text);

}  // namespace scanreceiver
