// Conversion between CF property-list objects and libplist nodes, the form in
// which the preference engine keeps values.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <optional>
#include <string>

#include "prefs/Plist.h"

namespace platform::prefs {

// A node tree holding the same value; null when the object (or anything in
// it) is not a string, number, boolean, data, date (a finite one), array, or
// dictionary with string keys, or is nested unreasonably deep. Integers keep
// their sign: one above INT64_MAX stays unsigned.
Plist PlistFromCF(CFTypeRef object);
// A new CF object (owned by the caller) holding the node's value; null for a
// node type that has no CF counterpart here (UIDs).
CFTypeRef CFFromPlist(plist_t node);

// The UTF-8 text of a CF string; nothing when the object is not a string.
std::optional<std::string> Utf8String(CFTypeRef string);

}  // namespace platform::prefs
