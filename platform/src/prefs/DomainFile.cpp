#include "prefs/DomainFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/Diagnostics.h"
#include "base/Fail.h"
#include "base/UniqueFd.h"

namespace platform::prefs {
namespace {

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modified = info.st_mtim;
  return identity;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates each missing directory of the path, private to the user.
bool MakeDirectories(const std::string& path) {
  if (DirectoryExists(path)) return true;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string partial = path.substr(0, slash);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  if (DirectoryExists(path)) return true;
  errno = ENOTDIR;
  return false;
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

bool WriteAll(int fd, std::string_view bytes) {
  // Tests make the write fail as it does on a full disk.
  if (CallFails("PreferencesWrite")) {
    errno = ENOSPC;
    return false;
  }
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The file a path finally names, its symbolic links followed (a relative link
// from the link's own folder). A link to a file that does not exist names the
// file to create. Nothing (and errno) when a link cannot be read or the links
// loop.
std::optional<std::string> FinalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) == sizeof target) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    std::string next(target, static_cast<size_t>(length));
    path = next.front() == '/' ? next : DirectoryOf(path) + "/" + next;
  }
  errno = ELOOP;
  return std::nullopt;
}

// Holds the exclusive advisory lock on a domain's folder for the life of the
// object. Locking the folder rather than a file in it leaves nothing behind
// among the preferences, and no rename of a domain file can move the lock.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) {
      error_ = errno;
      return;
    }
    int result;
    do {
      result = flock(fd_.get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    locked_ = result == 0;
    if (!locked_) error_ = errno;
  }
  ~FolderLock() {
    if (locked_) flock(fd_.get(), LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }
  int error() const { return error_; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
  int error_ = 0;
};

// Renames the file at path (a link itself, never its target) to a name
// beside it, stamped with the UTC time it was found, never replacing an
// earlier one. The new name, or nothing (and errno).
std::optional<std::string> RenameAside(const std::string& path) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = path + ".corrupt-" + stamp;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without RENAME_NOREPLACE: a hard link fails the same way
    // when the name is taken (and links a symbolic link itself).
    if (link(path.c_str(), target.c_str()) == 0) {
      if (unlink(path.c_str()) != 0) return std::nullopt;
      return target;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

DomainFile& DomainFile::ForPath(const std::string& path) {
  static std::mutex registryMutex;
  // Never destroyed: other threads may still use an engine while the process
  // exits.
  static auto* registry = new std::unordered_map<std::string, std::unique_ptr<DomainFile>>();
  std::lock_guard lock(registryMutex);
  auto& slot = (*registry)[path];
  if (slot == nullptr) slot = std::make_unique<DomainFile>(path);
  return *slot;
}

DomainFile::DomainFile(std::string path) : path_(std::move(path)) {}

void DomainFile::LoadOnce() {
  if (!loaded_) NoteOutcome(SyncLocked(false), false);
  if (!cache_) cache_.Reset(plist_new_dict());
}

Plist DomainFile::CopyValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto set = pendingSets_.find(key); set != pendingSets_.end()) return CopyPlist(set->second.get());
  if (pendingRemovals_.contains(key)) return Plist();
  LoadOnce();
  return CopyPlist(plist_dict_get_item(cache_.get(), std::string(key).c_str()));
}

void DomainFile::SetValue(std::string_view key, Plist value) {
  // The value sits under the file's root dictionary, one level down.
  if (value && PlistNesting(value.get()) >= kMaxNesting) return;
  std::lock_guard lock(mutex_);
  std::string name(key);
  if (!value) {
    pendingSets_.erase(name);
    pendingRemovals_.insert(std::move(name));
  } else {
    pendingRemovals_.erase(name);
    pendingSets_.insert_or_assign(std::move(name), std::move(value));
  }
}

std::vector<std::string> DomainFile::CopyKeys() {
  std::lock_guard lock(mutex_);
  LoadOnce();
  std::set<std::string> keys;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(cache_.get(), &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(cache_.get(), iter, &key, &value);
    if (key == nullptr) break;
    if (!pendingRemovals_.contains(std::string_view(key))) keys.insert(key);
    std::free(key);
  }
  std::free(iter);
  for (const auto& [key, value] : pendingSets_) keys.insert(key);
  return {keys.begin(), keys.end()};
}

bool DomainFile::Synchronize() {
  std::lock_guard lock(mutex_);
  const bool writing = !pendingSets_.empty() || !pendingRemovals_.empty();
  const bool succeeded = SyncLocked(true);
  NoteOutcome(succeeded, writing);
  return succeeded;
}

bool DomainFile::Failed(int error) { return Failed(ErrorText(error)); }

bool DomainFile::Failed(std::string reason) {
  failure_ = std::move(reason);
  return false;
}

void DomainFile::NoteOutcome(bool succeeded, bool writing) {
  if (succeeded) {
    // A read that works says nothing about writes that failed.
    if (writing || !reportedWhileWriting_) failureReported_ = false;
    return;
  }
  // The daemon synchronizes at every request: a domain that stays
  // unwritable is reported once, not once per request.
  if (failureReported_) return;
  failureReported_ = true;
  reportedWhileWriting_ = writing;
  Diagnose(kPlatformPriorityError,
           std::string(writing ? "cannot write preference file " : "cannot read preference file ") + path_ + ": " +
               failure_);
}

DomainFile::Counters DomainFile::counters() {
  std::lock_guard lock(mutex_);
  return counters_;
}

bool DomainFile::SyncLocked(bool writePending) {
  bool mustWrite = writePending && (!pendingSets_.empty() || !pendingRemovals_.empty());
  std::string directory = DirectoryOf(path_);
  if (!mustWrite && !DirectoryExists(directory)) {
    // Nothing was ever stored here; reading must not create directories.
    cache_.Reset(plist_new_dict());
    seen_ = FileIdentity{};
    loaded_ = true;
    return true;
  }
  if (!MakeDirectories(directory)) return Failed(errno);
  FolderLock folderLock(directory);
  if (!folderLock.locked()) return Failed(folderLock.error());
  if (!RefreshLocked()) return false;
  if (!mustWrite) return true;

  Plist merged = CopyPlist(cache_.get());
  bool changed = false;
  for (const auto& [key, value] : pendingSets_) {
    if (PlistEqual(plist_dict_get_item(merged.get(), key.c_str()), value.get())) continue;
    plist_dict_set_item(merged.get(), key.c_str(), plist_copy(value.get()));
    changed = true;
  }
  for (const auto& key : pendingRemovals_) {
    if (plist_dict_get_item(merged.get(), key.c_str()) == nullptr) continue;
    plist_dict_remove_item(merged.get(), key.c_str());
    changed = true;
  }
  // Pending changes stay recorded when the write fails, so that the next
  // synchronization tries again.
  if (changed && !WriteLocked(merged.get())) return false;
  cache_ = std::move(merged);
  pendingSets_.clear();
  pendingRemovals_.clear();
  return true;
}

bool DomainFile::RefreshLocked() {
  struct stat entry {};
  if (lstat(path_.c_str(), &entry) != 0 && errno != ENOENT) return Failed(errno);
  const bool viaLink = S_ISLNK(entry.st_mode);
  // A link is followed to its target; anything else is opened only as
  // itself, so that a link put in its place meanwhile is not followed.
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the caller.
  UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (viaLink ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) {
    // No file, or a link to a file not made yet: the domain is empty.
    if (errno != ENOENT) return Failed(errno);
    cache_.Reset(plist_new_dict());
    seen_ = FileIdentity{};
    loaded_ = true;
    return true;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return Failed(errno);
  FileIdentity identity = IdentityOf(info);
  if (loaded_ && identity == seen_) return true;
  if (!S_ISREG(info.st_mode)) return Failed("not a regular file");

  PlistFault fault = PlistFault::kTooLarge;
  Plist dictionary;
  // A larger file is not read at all: it is not preferences, and reading it
  // could exhaust memory.
  if (static_cast<uint64_t>(info.st_size) <= kMaxPlistBytes) {
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Failed(errno);
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    ++counters_.reads;
    dictionary = ParseDictionary(bytes, &fault);
  }
  if (!dictionary) {
    // A damaged file is kept for the user to look at; the domain starts over
    // empty rather than overwriting it.
    if (!MoveAsideLocked(fd.get(), viaLink, fault)) return false;
    cache_.Reset(plist_new_dict());
    seen_ = FileIdentity{};
    loaded_ = true;
    return true;
  }
  cache_ = std::move(dictionary);
  seen_ = identity;
  loaded_ = true;
  return true;
}

bool DomainFile::MoveAsideLocked(int fd, bool viaLink, PlistFault fault) {
  std::optional<std::string> target = viaLink ? FinalTarget(path_) : std::nullopt;
  std::optional<std::string> aside = RenameAside(path_);
  if (!aside) {
    return Failed("it " + DescribeFault(fault) + " and cannot be moved aside: " + ErrorText(errno));
  }
  std::string message = "damaged preference file " + path_;
  if (viaLink) {
    // The target may be anywhere the user keeps files: it is left as it is,
    // and the link that named it is kept under the new name.
    message += " (a link to " + target.value_or("an unreadable target") + ", which is left as it is)";
  } else {
    // The user must be able to look at what was lost, whatever mode the
    // damaged file had. fd is the file itself, never a link's target.
    fchmod(fd, 0600);
  }
  Diagnose(kPlatformPriorityWarning, message + " moved aside to " + *aside + ": it " + DescribeFault(fault));
  return true;
}

bool DomainFile::WriteLocked(plist_t dictionary) {
  std::optional<std::string> xml = ToXml(dictionary);
  if (!xml) return Failed("the values cannot be written as a property list");
  // A larger file would be found damaged when it is read back.
  if (xml->size() > kMaxPlistBytes) return Failed(EFBIG);
  // Through a link, the write replaces the link's final target in the
  // target's folder and keeps the mode the user gave it; the link stays.
  std::optional<std::string> target = FinalTarget(path_);
  if (!target) return Failed(errno);
  mode_t mode = 0600;
  struct stat existing {};
  if (*target != path_ && stat(target->c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  std::string tempPath = *target + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600; the only mode ever set is the
  // one of this new file, through its descriptor.
  UniqueFd fd(mkostemp(tempPath.data(), O_CLOEXEC));
  if (!fd.valid()) return Failed(errno);
  struct stat info {};
  bool ok =
      fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), *xml) && fsync(fd.get()) == 0 && fstat(fd.get(), &info) == 0;
  int error = errno;
  if (close(fd.Release()) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(tempPath.c_str(), target->c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(tempPath.c_str());
    return Failed(error);
  }
  // The rename itself must survive a crash too.
  UniqueFd folder(open(DirectoryOf(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) fsync(folder.get());
  seen_ = IdentityOf(info);
  ++counters_.writes;
  return true;
}

}  // namespace platform::prefs
