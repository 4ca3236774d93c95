// Property lists built byte by byte for tests and benchmarks of what a reader
// must refuse or survive: arrays nested to any depth, binary lists whose
// objects are shared or contain themselves. libplist cannot build them (it
// recurses, and it never shares an object), so these write the formats
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testing_support {

// One entry of a root dictionary: a key and a string or integer value.
struct PlistEntry {
  std::string key;
  std::variant<std::string, int64_t> value;
};

// An XML property list whose root dictionary holds the entries and, under
// "Deep", arrays nested so that the whole list nests `nesting` levels (the
// root counted as 1; at least 2).
std::string NestedXmlPlist(int nesting, const std::vector<PlistEntry>& entries = {});

// The same list in the binary format.
std::string NestedBinaryPlist(int nesting, const std::vector<PlistEntry>& entries = {});

// A binary list whose root dictionary holds, under "Shared", a chain of
// `levels` arrays in which each array refers to the next one twice: libplist
// unfolds it into 2^levels copies of the last one.
std::string SharedBinaryPlist(int levels);

// A binary list whose root dictionary holds, under "Loop", an array that
// contains an array that contains the first one.
std::string CyclicBinaryPlist();

// A binary list whose root dictionary holds, under "Self", an array that
// contains itself.
std::string SelfContainingBinaryPlist();

}  // namespace testing_support
