// Dates and unsigned 64-bit integers as libplist nodes, exactly.
//
// libplist keeps a date as a double and remembers whether an integer above
// INT64_MAX is unsigned, and reads and writes both in XML and binary; but its
// calls take and give a date only as 32-bit whole seconds plus microseconds,
// and make every new integer a signed one. These helpers reach the exact
// values through the library's binary format, where a one-object property
// list holds the value bit for bit.
#pragma once

#include <cstdint>
#include <optional>

#include "prefs/Plist.h"

namespace platform::prefs {

// A date node for that many seconds since 1 January 2001 UTC; null when the
// value is not finite.
Plist NewDate(double absoluteTime);
// The exact seconds of a date node; nothing for any other node.
std::optional<double> DateValue(plist_t node);

// An integer node holding the value as an unsigned integer (as a property
// list reads "18446744073709551615"); values up to INT64_MAX are ordinary
// integers.
Plist NewUnsignedInteger(uint64_t value);

struct IntegerValue {
  uint64_t bits = 0;        // the value, or a negative one's two's complement
  bool isUnsigned = false;  // a value above INT64_MAX, not a negative one
};
// The value of an integer node; nothing for any other node.
std::optional<IntegerValue> IntegerValueOf(plist_t node);

}  // namespace platform::prefs
