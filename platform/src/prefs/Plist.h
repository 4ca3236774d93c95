// Small helpers around libplist's plist_t: an owner that frees a node tree,
// deep value equality, and conversion to and from the on-disk encodings.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::prefs {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
// Owns one node tree (a root or a detached value).
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

inline Plist CopyPlist(plist_t node) { return Plist(node == nullptr ? nullptr : plist_copy(node)); }

// Deep comparison of two values: same type and same content, dictionaries
// compared key by key regardless of order.
bool PlistEqual(plist_t a, plist_t b);

// Parses XML or binary property-list bytes. Returns null when the bytes are
// not a property list, its root is not a dictionary, or it holds a value that
// libplist cannot hand out whole (a string with a zero byte, a value of no
// type). A binary list is read through its XML form, which cuts a key with a
// zero byte short and keeps one value of a key named twice.
Plist ParseDictionary(std::string_view bytes);

// The XML encoding of a node tree; nothing when libplist cannot encode it.
std::optional<std::string> ToXml(plist_t node);

}  // namespace platform::prefs
