// The CFPropertyList calls: XML and binary through libplist and the same
// checks as the preference files get, old-style text through the layer's own
// reader.
#include <CoreFoundation/CFPropertyList.h>

#include <limits>
#include <string>
#include <string_view>

#include "cf/Strings.h"
#include "prefs/CFPlist.h"
#include "prefs/OldStylePlist.h"
#include "prefs/Plist.h"

namespace platform::prefs {
namespace {

bool IsLibplistFormat(std::string_view bytes) {
  if (bytes.starts_with("bplist")) return true;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  bytes.remove_prefix(start);
  return bytes.starts_with("<?xml") || bytes.starts_with("<!DOCTYPE") || bytes.starts_with("<plist");
}

// An XML or binary property list with any value at the top, checked as a
// preference file is: the value is read from inside a dictionary, which the
// preference files' reader accepts or refuses.
Plist ParseLibplist(std::string_view bytes) {
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  Plist root(raw);
  if (!root) return Plist();
  if (plist_get_node_type(root.get()) == PLIST_DICT) return ParseDictionary(bytes);
  Plist holder(plist_new_dict());
  plist_dict_set_item(holder.get(), "value", root.Release());
  std::optional<std::string> xml = ToXml(holder.get());
  if (!xml) return Plist();
  Plist checked = ParseDictionary(*xml);
  return !checked ? Plist() : CopyPlist(plist_dict_get_item(checked.get(), "value"));
}

CFPropertyListRef Refuse(CFStringRef* errorString, std::string_view message) {
  if (errorString != nullptr) *errorString = platform::CreateString(message);
  return nullptr;
}

}  // namespace
}  // namespace platform::prefs

using namespace platform::prefs;

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData, CFOptionFlags,
                                                  CFStringRef* errorString) {
  if (xmlData == nullptr) return Refuse(errorString, "there are no bytes");
  const CFIndex length = CFDataGetLength(xmlData);
  if (length == 0) return Refuse(errorString, "there are no bytes");
  if (static_cast<uint64_t>(length) > std::numeric_limits<uint32_t>::max()) {
    return Refuse(errorString, "the property list is too large");
  }
  std::string_view bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(xmlData)), static_cast<size_t>(length));
  if (!IsLibplistFormat(bytes)) {
    std::string error;
    CFPropertyListRef value = ParseOldStylePlist(bytes, error);
    return value != nullptr ? value : Refuse(errorString, error);
  }
  Plist root = ParseLibplist(bytes);
  if (!root) return Refuse(errorString, "the XML or binary property list is damaged");
  CFPropertyListRef value = CFFromPlist(root.get());
  if (value == nullptr) return Refuse(errorString, "the property list holds a value of a type the layer does not know");
  return value;
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef, CFPropertyListRef propertyList) {
  Plist node = PlistFromCF(propertyList);
  if (!node) return nullptr;
  std::optional<std::string> xml = ToXml(node.get());
  if (!xml) return nullptr;
  return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(xml->data()),
                      static_cast<CFIndex>(xml->size()));
}
