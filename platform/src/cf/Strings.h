// String helpers for the rest of the layer, which works in UTF-8.
#pragma once

#include <CoreFoundation/CFString.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The string's text as UTF-8 ("" for null). A lone surrogate becomes U+FFFD.
std::string Utf8(CFStringRef string);
// A new string (owned by the caller) from UTF-8 text; invalid sequences
// become U+FFFD, so the result is never null.
CFStringRef CreateString(std::string_view utf8);
// The string's UTF-16 code units ("" for null).
std::u16string Utf16(CFStringRef string);

// A new string with what CFShow prints for the object ("(null)" for null).
CFStringRef CopyDescription(CFTypeRef object);

// Text codecs shared with other parts of the layer. Decoding gives nullopt
// for bytes that are not valid in the encoding.
std::optional<std::u16string> Decode(std::string_view bytes, CFStringEncoding encoding);
std::optional<std::u16string> DecodeUtf8(std::string_view utf8);
// Like DecodeUtf8, but each byte that does not start a valid sequence
// becomes U+FFFD, so any input decodes.
std::u16string DecodeUtf8Leniently(std::string_view utf8);
std::string EncodeUtf8(std::u16string_view text);

}  // namespace platform
