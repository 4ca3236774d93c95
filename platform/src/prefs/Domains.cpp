// The domains' files: where they are (for the CFPreferences calls), which
// domains have one, and whether a file can be read, which the preferences
// tool asks before it lets the store move a damaged file aside.
#include "prefs/Domains.h"

#include <CoreFoundation/CFPreferences.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "base/CFRef.h"
#include "base/Owner.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"
#include "cf/Strings.h"
#include "prefs/CFPlist.h"
#include "prefs/Plist.h"

namespace platform::prefs {
namespace {

// The longest domain name accepted: the file name it forms, with the host id
// and suffixes, must stay within the file system's 255 bytes.
constexpr size_t kMaxDomainLength = 180;
// The longest path of a domain named by path, with room for the suffixes the
// store adds beside it.
constexpr size_t kMaxDomainPathLength = 3800;
// The store refuses larger files as not being preferences; so does the check
// of a file's state.
constexpr off_t kMaxFileSize = off_t{64} * 1024 * 1024;

constexpr std::string_view kPlistSuffix = ".plist";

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

// The name forms a path: it must be one plain file name, so that no domain
// name reaches a file outside the preferences folder. Only a name that is a
// whole absolute path (below) names a file elsewhere.
bool IsDomainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.size() <= kMaxDomainLength;
}

// Whether the scope is the current host's; nothing when the scope is refused.
// Any user would mean a file outside the user's home, which this layer never
// writes; any other user name is not ours to touch.
std::optional<bool> IsCurrentHostScope(CFStringRef userName, CFStringRef hostName) {
  if (userName == nullptr || !CFEqual(userName, kCFPreferencesCurrentUser)) return std::nullopt;
  if (hostName == nullptr) return std::nullopt;
  if (CFEqual(hostName, kCFPreferencesCurrentHost)) return true;
  if (CFEqual(hostName, kCFPreferencesAnyHost)) return false;
  return std::nullopt;
}

// The domain's name as it appears in file names; the current application is
// named after the running executable.
std::optional<std::string> DomainName(CFStringRef applicationID) {
  if (applicationID == nullptr) return std::nullopt;
  if (CFEqual(applicationID, kCFPreferencesCurrentApplication)) return std::string(program_invocation_short_name);
  std::optional<std::string> name = Utf8String(applicationID);
  if (!name || !IsDomainFileName(*name)) return std::nullopt;
  return name;
}

// A domain named by an absolute path: the file is that path with ".plist"
// added, under the system root like every absolute platform path.
std::optional<std::string> PathDomainFile(CFStringRef applicationID) {
  std::optional<std::string> path = Utf8String(applicationID);
  if (!path || path->empty() || path->front() != '/' || path->size() > kMaxDomainPathLength) return std::nullopt;
  const std::string_view name = std::string_view(*path).substr(path->rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return HostPath(*path) + std::string(kPlistSuffix);
}

bool IsPathDomain(CFStringRef applicationID) {
  return applicationID != nullptr && CFGetTypeID(applicationID) == CFStringGetTypeID() &&
         CFStringGetLength(applicationID) > 0 && CFStringGetCharacterAtIndex(applicationID, 0) == '/';
}

}  // namespace

std::optional<DomainFolder> DomainFolderFor(CFStringRef userName, CFStringRef hostName) {
  std::optional<bool> currentHost = IsCurrentHostScope(userName, hostName);
  if (!currentHost) return std::nullopt;
  std::string home = HomeDirectory();
  if (home.empty()) return std::nullopt;
  std::string directory = home + "/Library/Preferences";
  if (!*currentHost) return DomainFolder{directory, std::string(kPlistSuffix)};
  return DomainFolder{directory + "/ByHost", "." + HostIdentifier() + std::string(kPlistSuffix)};
}

std::optional<std::string> DomainFilePath(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  if (IsPathDomain(applicationID)) {
    // A file named by path belongs to no host.
    std::optional<bool> currentHost = IsCurrentHostScope(userName, hostName);
    if (!currentHost || *currentHost) return std::nullopt;
    return PathDomainFile(applicationID);
  }
  std::optional<DomainFolder> folder = DomainFolderFor(userName, hostName);
  if (!folder) return std::nullopt;
  std::optional<std::string> domain = DomainName(applicationID);
  if (!domain) return std::nullopt;
  return folder->directory + "/" + *domain + folder->suffix;
}

}  // namespace platform::prefs

using namespace platform::prefs;

CFArrayRef CFPreferencesCopyApplicationList(CFStringRef userName, CFStringRef hostName) {
  std::optional<DomainFolder> folder = DomainFolderFor(userName, hostName);
  if (!folder) return nullptr;
  std::vector<std::string> names;
  platform::UniqueDir directory(opendir(folder->directory.c_str()));
  while (directory) {
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) break;
    std::string_view file(entry->d_name);
    if (!file.ends_with(folder->suffix)) continue;
    std::string_view name = file.substr(0, file.size() - folder->suffix.size());
    if (!IsDomainFileName(name)) continue;
    // Only regular files are domains; the store's lock, temporary and
    // moved-aside files end otherwise.
    struct stat info {};
    if (fstatat(dirfd(directory.get()), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  CFMutableArrayRef list = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const std::string& name : names) {
    platform::CFRef<CFStringRef> string(platform::CreateString(name));
    CFArrayAppendValue(list, string.get());
  }
  return list;
}

Boolean PlatformPreferencesGetFileState(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName,
                                        CFStringRef* path, PlatformPreferencesFileState* state) {
  std::optional<std::string> file = DomainFilePath(applicationID, userName, hostName);
  if (!file) return false;
  PlatformPreferencesFileState found = kPlatformPreferencesFileUnreadable;
  // Read as the store reads, but without its lock: the store replaces the
  // file by renaming a whole new one over it, so any read sees one version.
  platform::UniqueFd fd(open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) found = kPlatformPreferencesFileMissing;
  } else if (fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize) {
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
      ssize_t got = read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = got < 0;
        break;
      }
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    if (!failed) {
      found = ParseDictionary(bytes) ? kPlatformPreferencesFileReadable : kPlatformPreferencesFileDamaged;
    }
  }
  if (path != nullptr) *path = platform::CreateString(*file);
  if (state != nullptr) *state = found;
  return true;
}
