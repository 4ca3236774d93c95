// The CFPreferences calls: they map a domain and scope to the file of the
// domain and hand the work to that file's engine.
#include <CoreFoundation/CFPreferences.h>

#include "base/CFRef.h"
#include "base/Fail.h"
#include "prefs/CFPlist.h"
#include "prefs/DomainFile.h"
#include "prefs/Domains.h"

// These selectors are plain strings that spell their own names, so they travel through the same
// CFStringRef parameters as a literal domain, user or host name.
const CFStringRef kCFPreferencesCurrentApplication = CFSTR("kCFPreferencesCurrentApplication");
const CFStringRef kCFPreferencesCurrentUser = CFSTR("kCFPreferencesCurrentUser");
const CFStringRef kCFPreferencesAnyUser = CFSTR("kCFPreferencesAnyUser");
const CFStringRef kCFPreferencesCurrentHost = CFSTR("kCFPreferencesCurrentHost");
const CFStringRef kCFPreferencesAnyHost = CFSTR("kCFPreferencesAnyHost");

namespace platform::prefs {
namespace {

// The engine of the domain's file for that scope, or null when the scope or
// domain is refused.
DomainFile* FileFor(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  // ForPath returns a reference, so the pointer is borrowed and callers must not delete it. Null
  // is the one sign of a refused scope or domain, and callers test for it before use.
  std::optional<std::string> path = DomainFilePath(applicationID, userName, hostName);
  return path ? &DomainFile::ForPath(*path) : nullptr;
}

// A null key yields no name, which the callers treat just like a refused domain.
std::optional<std::string> KeyName(CFStringRef key) {
  if (key == nullptr) return std::nullopt;
  return Utf8String(key);
}

}  // namespace
}  // namespace platform::prefs

using namespace platform::prefs;

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef userName,
                                         CFStringRef hostName) {
  std::optional<std::string> name = KeyName(key);
  DomainFile* file = FileFor(applicationID, userName, hostName);
  if (!name || file == nullptr) return nullptr;
  Plist value = file->CopyValue(*name);
  // The result is built while the local node tree is still alive; the caller owns it and must
  // release it. Null covers a missing key, a refused domain and a failed conversion alike.
  return !value ? nullptr : CFFromPlist(value.get());
}

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID, CFStringRef userName,
                           CFStringRef hostName) {
  std::optional<std::string> name = KeyName(key);
  DomainFile* file = FileFor(applicationID, userName, hostName);
  if (!name || file == nullptr) return;
  // A null value reaches the engine as an empty Plist, without going through the conversion.
  if (value == nullptr) {
    file->SetValue(*name, Plist());
    return;
  }
  Plist converted = PlistFromCF(value);
  // A failed conversion must stop here: passed on, its empty Plist would look the same as a
  // caller's null value.
  if (!converted) return;
  file->SetValue(*name, std::move(converted));
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  // Tested before the lookup, so a failure reported here leaves the engine untouched.
  if (platform::CallFails("CFPreferencesSynchronize")) return false;
  DomainFile* file = FileFor(applicationID, userName, hostName);
  return file != nullptr && file->Synchronize();
}

CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  DomainFile* file = FileFor(applicationID, userName, hostName);
  if (file == nullptr) return nullptr;
  // Capacity 0 sets no limit, and the callbacks make the array retain its strings. A domain
  // without keys gives an empty array, a refused one null.
  CFMutableArrayRef keys = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (keys == nullptr) return nullptr;
  for (const std::string& name : file->CopyKeys()) {
    // CFRef drops this reference after each pass; the array's own retain keeps the string alive.
    platform::CFRef<CFStringRef> key(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                                static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false));
    // Creation fails for bytes that are not valid UTF-8; such a name is left out, as appending
    // null would crash.
    if (key) CFArrayAppendValue(keys, key.get());
  }
  return keys;
}

// The three App calls must name the same scope, or a value set through one would not be found
// through another.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
  return CFPreferencesCopyValue(key, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
  CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

// The CallFails check under the name CFPreferencesSynchronize covers this call too.
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
  return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}
