// Where each preference domain lives on disk, and what is there:
//
//   <home>/Library/Preferences/<domain>.plist                     any host
//   <home>/Library/Preferences/ByHost/<domain>.<host id>.plist    this host
//   <system root>/<path>.plist                                    a domain named by an absolute path
//
// The host id is the first 32 hex digits of /etc/machine-id (the host name
// when there is none).
#pragma once

#include <CoreFoundation/CFBase.h>

#include <optional>
#include <string>

namespace platform::prefs {

// The file of the domain for that user and host scope; nothing when the scope
// is refused (any user, an unknown host scope, a path domain for the current
// host) or the name cannot form a file name.
std::optional<std::string> DomainFilePath(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);

// The folder that holds the domain files of a host scope, and the suffix of
// their names ("" and ".plist" or "ByHost" and ".<host id>.plist"). Nothing
// when the scope is refused or there is no home.
struct DomainFolder {
  std::string directory;
  std::string suffix;
};
std::optional<DomainFolder> DomainFolderFor(CFStringRef userName, CFStringRef hostName);

}  // namespace platform::prefs
