// Small helpers around libplist's plist_t: an owner that frees a node tree,
// deep value equality, conversion to and from the on-disk encodings, and the
// limits under which the layer reads a property list at all.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/Owner.h"

namespace platform::prefs {

// The most arrays and dictionaries nested in one another in one property
// list the layer reads or writes, the outermost counted as 1. Preference
// files and device descriptions nest a handful of levels (a HID element tree
// a dozen or so). libplist parses binary lists, and copies, frees and writes
// every list, by recursion: a list nested tens of thousands deep overflows
// the stack, and each level costs a tab on every line of the XML it writes
// (20,000 levels made a 400 MB file). This bound keeps both small.
inline constexpr int kMaxNesting = 128;

// The largest property list the layer reads or writes, in bytes, as a file
// and, for a binary list, in the XML form it is rewritten in. Preference
// files are a few kilobytes; libplist's tree takes about fifteen times the
// size of the XML it was parsed from, so this keeps a hostile file to tens of
// megabytes of memory.
inline constexpr size_t kMaxPlistBytes = size_t{4} * 1024 * 1024;

// Why bytes are not read as a property list.
enum class PlistFault {
  kNone,
  kMalformed,  // not a property list (or not one the caller takes)
  kTooDeep,    // nested deeper than kMaxNesting
  kTooLarge,   // larger than kMaxPlistBytes, or a binary list whose shared
               // values would unfold past it
};

// The fault as the end of a sentence about a file: "it does not parse …".
std::string DescribeFault(PlistFault fault);

// Owns one node tree (a root or a detached value).
using Plist = UniquePtr<std::remove_pointer_t<plist_t>, plist_free>;

inline Plist CopyPlist(plist_t node) { return Plist(node == nullptr ? nullptr : plist_copy(node)); }

// Deep comparison of two values: same type and same content, dictionaries
// compared key by key regardless of order.
bool PlistEqual(plist_t a, plist_t b);

// How deeply arrays and dictionaries nest in the tree (0 for a single value),
// measured without recursion.
int PlistNesting(plist_t node);

// What reading the bytes would build, found without building it or
// recursing: the nesting of arrays and dictionaries (XML tags, or a binary
// list's object graph with shared values unfolded as libplist unfolds them),
// or the fault that stops the bytes from being read. A binary list that
// contains itself is malformed. Decides XML or binary as libplist does.
struct PlistShape {
  PlistFault fault = PlistFault::kNone;
  int nesting = 0;
};
PlistShape MeasurePlist(std::string_view bytes);

// Parses XML or binary property-list bytes of any root type after measuring
// them; null (and the fault, when asked) when they are refused or libplist
// cannot parse them. Every property list the layer reads from a file goes
// through here or through ParseDictionary.
Plist ParsePlist(std::string_view bytes, PlistFault* fault = nullptr);

// Parses a property list whose root is a dictionary. Returns null when the
// bytes are refused by ParsePlist, its root is not a dictionary, or it holds
// a value that libplist cannot hand out whole (a string with a zero byte, a
// value of no type). A binary list is read through its XML form, which cuts a
// key with a zero byte short and keeps one value of a key named twice.
Plist ParseDictionary(std::string_view bytes, PlistFault* fault = nullptr);

// The bytes of a regular file no larger than kMaxPlistBytes; nothing when the
// file cannot be read, is not a regular file, or is larger.
std::optional<std::string> ReadPlistBytes(const std::string& path);

// The XML encoding of a node tree; nothing when libplist cannot encode it.
std::optional<std::string> ToXml(plist_t node);

}  // namespace platform::prefs
