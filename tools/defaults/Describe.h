// Values as the tool prints them: the old-style property-list notation that
// users of the well-known tool know, with its layout (nested collections
// indented one level more on their own first line), keys sorted, strings
// quoted unless they are plain letters and digits, data as <hex> in groups
// of four bytes, dates as "2024-01-02 03:04:05 +0000", booleans as 1 and 0.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <string_view>

namespace defaults {

// The value as `read` prints it; a string or date at the top is printed bare.
std::string Describe(CFTypeRef value);
// The name `read-type` gives the value's type: "string", "integer", "float",
// "boolean", "date", "data", "array" or "dictionary".
const char* TypeName(CFTypeRef value);
// A date as read prints it.
std::string DateText(CFAbsoluteTime time);
// Whether the value holds the word (ignoring ASCII case) in any string or
// dictionary key inside it.
bool Contains(CFTypeRef value, std::string_view word);
// Whether the text holds the word, ignoring ASCII case.
bool TextContains(std::string_view text, std::string_view word);

}  // namespace defaults
