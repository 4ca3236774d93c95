/*
 * Converts text, numbers and four-character codes between Core Foundation and standard C++ types.
 * A null, a wrong type or a failed conversion comes back as an empty result, so callers test the
 * result and get no error code.
 */
#include "CFText.h"

#include <vector>

namespace scanreceiver {

std::string Utf8(CFStringRef string) {
  if (string == nullptr) return std::string();
  CFIndex length = CFStringGetLength(string);
  // The length counts UTF-16 units. One unit takes at most three UTF-8 bytes and a surrogate pair
  // four, so four per unit plus the terminator is enough.
  std::vector<char> buffer(static_cast<size_t>(length) * 4 + 1);
  if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) {
    return std::string();
  }
  return buffer.data();
}

CFRef<CFStringRef> MakeCFString(std::string_view text) {
  return CFRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                    static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

std::optional<std::string> StringValue(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  return Utf8(static_cast<CFStringRef>(value));
}

std::optional<long> NumberValue(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  long number = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongType, &number)) return std::nullopt;
  return number;
}

std::string FourCharText(OSType code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::optional<OSType> FourCharCode(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  OSType code = 0;
  for (char c : text) {
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
    // The first character ends in the top byte: "z411" becomes 0x7A343131.
    code = (code << 8) | static_cast<UInt8>(c);
  }
  return code;
}

}  // namespace scanreceiver
