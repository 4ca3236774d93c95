// Small bridges between Core Foundation values and standard C++ ones, for the
// receiver's own code: owned references that release themselves, and text.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/CFRef.h"

namespace scanreceiver {

using platform::CFRef;

// The string's text in UTF-8; "" for null.
std::string Utf8(CFStringRef string);
// A new string from UTF-8 text (owned by the result); null when it is not UTF-8.
CFRef<CFStringRef> MakeCFString(std::string_view text);
// The value as text when it is a string, as a whole number when it is a number.
std::optional<std::string> StringValue(CFTypeRef value);
std::optional<long> NumberValue(CFTypeRef value);

// Four-character codes as text ("z411") and back; nothing unless exactly four
// printable ASCII characters.
std::string FourCharText(OSType code);
std::optional<OSType> FourCharCode(std::string_view text);

}  // namespace scanreceiver
