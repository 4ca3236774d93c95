// Values written on the command line: typed scalars (-string, -int, -float,
// -bool, -date, -data), arrays and dictionaries of them (-array, -dict),
// and property-list text (old-style or XML). Each parser gives a new value,
// or null with the problem said in problem.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CFText.h"

namespace defaults {

// The VALUE of `write DOMAIN KEY VALUE…`: one typed scalar, -array or -dict
// with their elements, or property-list text (any text that is not a
// property list is a string).
CFRef<CFTypeRef> ParseValue(std::span<const std::string> args, std::string& problem);
// The elements of -array or -array-add.
CFRef<CFMutableArrayRef> ParseArrayElements(std::span<const std::string> args, std::string& problem);
// The KEY VALUE pairs of -dict or -dict-add.
CFRef<CFMutableDictionaryRef> ParseDictionaryEntries(std::span<const std::string> args, std::string& problem);
// Property-list text that must be one (a whole domain's dictionary, say).
CFRef<CFTypeRef> ParsePropertyListText(std::string_view text, std::string& problem);

// A date as -date takes it: "2024-01-02", "2024-01-02T03:04:05Z",
// "2024-01-02 03:04:05 +0100" (the form read prints), with a zone of Z,
// ±HHMM or ±HH:MM, or none for UTC. Years 1 to 9999.
std::optional<CFAbsoluteTime> ParseDate(std::string_view text);

}  // namespace defaults
