// The CFPreferences calls: they map a domain and scope to the file of the
// domain and hand the work to that file's engine.
#include <CoreFoundation/CFPreferences.h>

#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "core/Fail.h"
#include "core/Paths.h"
#include "prefs/CFPlist.h"
#include "prefs/DomainFile.h"

const CFStringRef kCFPreferencesCurrentApplication = CFSTR("kCFPreferencesCurrentApplication");
const CFStringRef kCFPreferencesCurrentUser = CFSTR("kCFPreferencesCurrentUser");
const CFStringRef kCFPreferencesAnyUser = CFSTR("kCFPreferencesAnyUser");
const CFStringRef kCFPreferencesCurrentHost = CFSTR("kCFPreferencesCurrentHost");
const CFStringRef kCFPreferencesAnyHost = CFSTR("kCFPreferencesAnyHost");

namespace platform::prefs {
namespace {

// The longest domain name accepted: the file name it forms, with the host id
// and suffixes, must stay within the file system's 255 bytes.
constexpr size_t kMaxDomainLength = 180;

// This machine's id for per-host preferences: the first 32 hex digits of
// /etc/machine-id, or the host name when there is no usable machine id.
const std::string& HostIdentifier() {
  static const std::string id = [] {
    std::string line;
    std::ifstream file("/etc/machine-id");
    std::getline(file, line);
    std::string hex;
    for (char c : line) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (hex.size() == 32) return hex;
    }
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string("localhost");
    std::string host(name);
    for (char& c : host) {
      if (c == '/') c = '_';
    }
    return host;
  }();
  return id;
}

// The domain's name as it appears in file names; the current application is
// named after the running executable.
std::optional<std::string> DomainName(CFStringRef applicationID) {
  if (applicationID == nullptr) return std::nullopt;
  if (CFEqual(applicationID, kCFPreferencesCurrentApplication)) return std::string(program_invocation_short_name);
  std::optional<std::string> name = Utf8String(applicationID);
  // The name comes from outside and forms a path: it must be one plain file
  // name, so that no domain can reach a file outside the preferences folder.
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->size() > kMaxDomainLength) {
    return std::nullopt;
  }
  return name;
}

// The engine of the domain's file for that scope, or null when the scope or
// domain is refused.
DomainFile* FileFor(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  // Any user would mean a file outside the user's home, which this layer
  // never writes; any other user name is not ours to touch.
  if (userName == nullptr || !CFEqual(userName, kCFPreferencesCurrentUser)) return nullptr;
  if (hostName == nullptr) return nullptr;
  bool currentHost = CFEqual(hostName, kCFPreferencesCurrentHost);
  if (!currentHost && !CFEqual(hostName, kCFPreferencesAnyHost)) return nullptr;
  std::optional<std::string> domain = DomainName(applicationID);
  if (!domain) return nullptr;
  std::string home = HomeDirectory();
  if (home.empty()) return nullptr;
  std::string path = home + "/Library/Preferences/";
  path += currentHost ? "ByHost/" + *domain + "." + HostIdentifier() + ".plist" : *domain + ".plist";
  return &DomainFile::ForPath(path);
}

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
  return value == nullptr ? nullptr : CFFromPlist(value.get());
}

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID,
                           CFStringRef userName, CFStringRef hostName) {
  std::optional<std::string> name = KeyName(key);
  DomainFile* file = FileFor(applicationID, userName, hostName);
  if (!name || file == nullptr) return;
  if (value == nullptr) {
    file->SetValue(*name, nullptr);
    return;
  }
  Plist converted = PlistFromCF(value);
  if (converted == nullptr) return;
  file->SetValue(*name, std::move(converted));
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  if (platform::CallFails("CFPreferencesSynchronize")) return false;
  DomainFile* file = FileFor(applicationID, userName, hostName);
  return file != nullptr && file->Synchronize();
}

CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  DomainFile* file = FileFor(applicationID, userName, hostName);
  if (file == nullptr) return nullptr;
  CFMutableArrayRef keys = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (keys == nullptr) return nullptr;
  for (const std::string& name : file->CopyKeys()) {
    CFStringRef key = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                                              static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
    if (key == nullptr) continue;
    CFArrayAppendValue(keys, key);
    CFRelease(key);
  }
  return keys;
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
  return CFPreferencesCopyValue(key, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
  CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
  return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}
