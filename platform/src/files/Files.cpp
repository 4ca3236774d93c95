/*
 * Converts between platform paths and the File Manager's references, which here simply carry a
 * zero-terminated platform path in a fixed field. A path is normalized, translated with HostPath
 * and checked on disk before MakeFSRef or MakeFSSpec stores it, and the public calls build on
 * those two. Reading goes the other way: the path is taken out of the reference and looked up
 * again, since the file may have gone meanwhile. No state is kept between calls, so a reference
 * does not follow a file that is renamed.
 */
#include <CoreFoundation/CFString.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "base/CFRef.h"
#include "base/Fail.h"
#include "base/Paths.h"
#include "cf/Strings.h"
#include "cf/Urls.h"
#include "files/FileRefs.h"

namespace {

// Follows symbolic links, so a link whose target is missing counts as missing. Every failure looks
// the same to callers, a denied search permission included.
std::optional<struct stat> Stat(const std::string& hostPath) {
  struct stat info {};
  if (::stat(hostPath.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// The reference's path when it is zero-terminated inside its field.
std::optional<std::string> Terminated(const char (&path)[kFSPathCapacity]) {
  // The search stops at the end of the field, because a reference filled in by a caller may hold
  // no zero at all.
  const void* end = std::memchr(path, '\0', kFSPathCapacity);
  if (end == nullptr) return std::nullopt;
  return std::string(path, static_cast<const char*>(end));
}

// An absolute platform path without trailing slashes ("/" stays "/"); nullopt
// when it is relative or too long for a reference.
std::optional<std::string> Normalized(std::string_view platformPath) {
  if (!platformPath.starts_with('/')) return std::nullopt;
  std::string path(platformPath);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The added 1 is the terminating zero, so the longest path accepted has kFSPathCapacity - 1
  // bytes. An embedded zero is refused because it would cut the stored path short.
  if (path.size() + 1 > kFSPathCapacity || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// "/Library/Fonts" gives "Fonts". The root has no name after its slash and is returned whole.
std::string LastComponent(const std::string& path) {
  if (path == "/") return "/";
  return path.substr(path.rfind('/') + 1);
}

// "/Library/Fonts" gives "/Library", while "/Library" and "/" both give "/": the root is its own
// parent.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Gives platform paths, which the caller still has to translate for this machine. Other folder
// types have no entry and end as fnfErr in FSFindFolder.
std::optional<std::string> FolderPath(OSType folderType) {
  switch (folderType) {
    case kApplicationSupportFolderType:
      return "/Library/Application Support";
    case kFrameworksFolderType:
      return "/System/Library/Frameworks";
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace platform {

std::string FSRefPlatformPath(const FSRef& ref) { return Terminated(ref.path).value_or(""); }
std::string FSSpecPlatformPath(const FSSpec& spec) { return Terminated(spec.path).value_or(""); }
std::string FSRefHostPath(const FSRef& ref) { return HostPath(FSRefPlatformPath(ref)); }
std::string FSSpecHostPath(const FSSpec& spec) { return HostPath(FSSpecPlatformPath(spec)); }

OSErr MakeFSRef(std::string_view platformPath, FSRef* ref) {
  std::optional<std::string> path = Normalized(platformPath);
  if (!path || ref == nullptr) return paramErr;
  if (!Stat(HostPath(*path))) return fnfErr;
  // Clears what a longer earlier path may have left behind the new terminator. This comes after
  // the checks, which keeps the reference unchanged on failure.
  std::memset(ref->path, 0, sizeof ref->path);
  std::memcpy(ref->path, path->c_str(), path->size() + 1);
  return noErr;
}

OSErr MakeFSSpec(std::string_view platformPath, FSSpec* spec) {
  std::optional<std::string> path = Normalized(platformPath);
  if (!path || spec == nullptr) return paramErr;
  if (!Stat(HostPath(*path))) return fnfErr;
  // Built in a local and copied out at the end, so a failure leaves the caller's record alone.
  FSSpec made{};
  made.vRefNum = kFSSystemVolumeRefNum;
  // The parent folder's inode number stands in for a directory id: it is
  // stable while the folder exists and differs between folders.
  if (std::optional<struct stat> parent = Stat(HostPath(Parent(*path)))) {
    // Keeping the low 31 bits makes the number non-negative as an SInt32: inode 0x80000005 becomes
    // 5. If the parent can't be examined, the id stays 0.
    made.parID = static_cast<SInt32>(parent->st_ino & 0x7FFFFFFF);
  }
  CFRef<CFStringRef> name(CreateString(LastComponent(*path)));
  CFIndex used = 0;
  // The name is a Pascal string: the text starts at byte 1 and byte 0 takes its length. Characters
  // that Mac Roman lacks become '?', so the name may differ from the one on disk; the path field
  // keeps the exact one.
  CFStringGetBytes(name.get(), CFRangeMake(0, CFStringGetLength(name.get())), kCFStringEncodingMacRoman, '?', false,
                   made.name + 1, sizeof made.name - 1, &used);
  made.name[0] = static_cast<unsigned char>(used);
  std::memcpy(made.path, path->c_str(), path->size() + 1);
  *spec = made;
  return noErr;
}

}  // namespace platform

Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef) {
  if (!platform::IsFileURL(url) || fsRef == nullptr) return false;
  std::optional<std::string> path = platform::URLPath(url);
  // The reasons for a failure are lost here: a relative, over-long or missing path all give false.
  return path && platform::MakeFSRef(*path, fsRef) == noErr;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef* fsRef) {
  if (platform::CallFails("CFURLCreateFromFSRef") || fsRef == nullptr) return nullptr;
  std::optional<std::string> path = Terminated(fsRef->path);
  if (!path || !path->starts_with('/')) return nullptr;
  std::optional<struct stat> info = Stat(platform::HostPath(*path));
  if (!info) return nullptr;
  // The URL carries the platform path; the host path serves only to see whether the item exists
  // and is a folder.
  return platform::CreateFileURL(*path, S_ISDIR(info->st_mode));
}

OSErr FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr || maxPathSize == 0) return paramErr;
  std::optional<std::string> platformPath = Terminated(ref->path);
  if (!platformPath || !Normalized(*platformPath)) return paramErr;
  // Unlike the URL calls, this one hands out the host path, which can be longer than the path in
  // the reference.
  const std::string hostPath = platform::HostPath(*platformPath);
  if (!Stat(hostPath)) return fnfErr;
  // The limit includes the terminating zero: a host path of 20 bytes needs a maxPathSize of at
  // least 21. Nothing is written when it does not fit.
  if (hostPath.size() + 1 > maxPathSize) return platformPathTooLongErr;
  std::memcpy(path, hostPath.c_str(), hostPath.size() + 1);
  return noErr;
}

OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef) {
  // Only the name, the spec and the parent can be asked for; a request for catalog information
  // itself is refused.
  if (ref == nullptr || whichInfo != kFSCatInfoNone || catalogInfo != nullptr) return paramErr;
  std::optional<std::string> path = Terminated(ref->path);
  if (!path || !Normalized(*path)) return paramErr;
  // Everything is made first and stored only when all of it succeeded.
  FSSpec spec{};
  // Made even when the caller wants no spec, since this is also the check that the file exists.
  if (OSErr err = platform::MakeFSSpec(*path, &spec); err != noErr) return err;
  FSRef parent{};
  if (parentRef != nullptr) {
    if (OSErr err = platform::MakeFSRef(Parent(*path), &parent); err != noErr) return err;
  }
  HFSUniStr255 name{};
  const std::u16string unicode = platform::DecodeUtf8(LastComponent(*path)).value_or(u"");
  // Counted in UTF-16 units, and cut to the 255 that the record can hold.
  name.length = static_cast<UInt16>(std::min<size_t>(unicode.size(), 255));
  std::memcpy(name.unicode, unicode.data(), name.length * sizeof(UniChar));

  if (fsSpec != nullptr) *fsSpec = spec;
  if (parentRef != nullptr) *parentRef = parent;
  if (outName != nullptr) *outName = name;
  return noErr;
}

OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef) {
  if (platform::CallFails("FSFindFolder")) return fnfErr;
  if (foundRef == nullptr) return paramErr;
  // The three accepted volumes all lead to the same folder, as the lookup does not depend on the
  // volume.
  if (vRefNum != kOnSystemDisk && vRefNum != kOnAppropriateDisk && vRefNum != kFSSystemVolumeRefNum) return nsvErr;
  std::optional<std::string> folder = FolderPath(folderType);
  if (!folder) return fnfErr;
  const std::string hostPath = platform::HostPath(*folder);
  if (createFolder && !Stat(hostPath)) {
    std::error_code error;
    std::filesystem::create_directories(hostPath, error);
    // Sets the mode of the last folder whatever the process's umask; parents created on the way
    // keep the mode the umask left them. A failed creation is not reported here but shows in the
    // check below.
    if (!error) ::chmod(hostPath.c_str(), 0755);
  }
  std::optional<struct stat> info = Stat(hostPath);
  if (!info || !S_ISDIR(info->st_mode)) return fnfErr;
  return platform::MakeFSRef(*folder, foundRef);
}
