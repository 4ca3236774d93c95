// Property lists as bytes: XML, binary and old-style text in; XML out.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFString.h>

typedef CFOptionFlags CFPropertyListMutabilityOptions;
enum : CFOptionFlags {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1,
  kCFPropertyListMutableContainersAndLeaves = 2,
};

// The property list that the bytes hold, owned by the caller: an XML or
// binary property list, or old-style text ("{ key = value; }", whose only
// scalars are strings and data). Arrays and dictionaries in the result are
// mutable and everything else immutable, whatever mutabilityOption asks.
// Null when the bytes are not a property list of the types the layer knows;
// then, when errorString is not null, *errorString is a message saying why
// (owned by the caller).
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption, CFStringRef* errorString);
// The XML encoding of the property list, owned by the caller; null when it
// holds anything but strings, numbers, booleans, data, finite dates, and
// arrays and dictionaries (string keys) of them.
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList);
