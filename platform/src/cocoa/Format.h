// The formatter behind NSLog and the alert's message: printf conversions plus
// %@ for an object's description.
#pragma once

#include <Cocoa/NSString.h>

#include <cstdarg>
#include <string>

namespace platform::cocoa {

// The formatted text as UTF-8. A nil format gives "".
std::string FormatText(NSString* format, va_list arguments);
// A new string (owned by the release pool) from UTF-16 code units.
NSString* MakeString(std::u16string_view text);

}  // namespace platform::cocoa
