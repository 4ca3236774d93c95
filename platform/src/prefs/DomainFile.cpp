#include "prefs/DomainFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "core/Diagnostics.h"

namespace platform::prefs {
namespace {

// Larger files are not preferences; refusing them keeps a stray file from
// exhausting memory.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (it can report a
  // failed write-back).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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
  return DirectoryExists(path);
}

bool WriteAll(int fd, std::string_view bytes) {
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

// Holds the exclusive advisory lock of one domain for the life of the object.
class DomainLock {
 public:
  explicit DomainLock(const std::string& domainPath)
      : fd_(open((domainPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_.valid()) return;
    int result;
    do {
      result = flock(fd_.get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    locked_ = result == 0;
  }
  ~DomainLock() {
    if (locked_) flock(fd_.get(), LOCK_UN);
  }
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;
  bool locked() const { return locked_; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

// The name a damaged file is kept under: beside it, stamped with the UTC time
// it was found, never replacing an earlier one. Stores that name in target.
bool MoveAside(const std::string& path, std::string& target) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = path + ".corrupt-" + stamp;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      // The user must be able to look at what was lost, whatever mode the
      // damaged file had.
      chmod(target.c_str(), 0600);
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a hard link fails the same way
    // when the name is taken.
    if (link(path.c_str(), target.c_str()) == 0) {
      chmod(target.c_str(), 0600);
      return unlink(path.c_str()) == 0;
    }
    if (errno != EEXIST) return false;
  }
  return false;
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
  if (!loaded_) SyncLocked(false);
  if (cache_ == nullptr) cache_.reset(plist_new_dict());
}

Plist DomainFile::CopyValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto set = pendingSets_.find(key); set != pendingSets_.end()) return CopyPlist(set->second.get());
  if (pendingRemovals_.contains(key)) return nullptr;
  LoadOnce();
  return CopyPlist(plist_dict_get_item(cache_.get(), std::string(key).c_str()));
}

void DomainFile::SetValue(std::string_view key, Plist value) {
  std::lock_guard lock(mutex_);
  std::string name(key);
  if (value == nullptr) {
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
  return SyncLocked(true);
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
    cache_.reset(plist_new_dict());
    seen_ = FileIdentity{};
    loaded_ = true;
    return true;
  }
  if (!MakeDirectories(directory)) return false;
  DomainLock fileLock(path_);
  if (!fileLock.locked()) return false;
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
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the caller.
  UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno != ENOENT) return false;
    cache_.reset(plist_new_dict());
    seen_ = FileIdentity{};
    loaded_ = true;
    return true;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return false;
  FileIdentity identity = IdentityOf(info);
  if (loaded_ && identity == seen_) return true;
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) return false;

  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  ++counters_.reads;
  Plist dictionary = ParseDictionary(bytes);
  if (dictionary == nullptr) {
    // A damaged file is kept for the user to look at; the domain starts over
    // empty rather than overwriting it.
    std::string target;
    if (!MoveAside(path_, target)) return false;
    Diagnose(kPlatformPriorityWarning, path_ + " is damaged (not a property list); it was moved aside to " + target +
                                           " and the domain starts over empty");
    cache_.reset(plist_new_dict());
    seen_ = FileIdentity{};
    loaded_ = true;
    return true;
  }
  cache_ = std::move(dictionary);
  seen_ = identity;
  loaded_ = true;
  return true;
}

bool DomainFile::WriteLocked(plist_t dictionary) {
  std::optional<std::string> xml = ToXml(dictionary);
  if (!xml) return false;
  std::string tempPath = path_ + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600.
  UniqueFd fd(mkostemp(tempPath.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info {};
  bool ok = fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), *xml) && fsync(fd.get()) == 0 &&
            fstat(fd.get(), &info) == 0;
  ok = fd.Close() && ok;
  if (!ok || rename(tempPath.c_str(), path_.c_str()) != 0) {
    unlink(tempPath.c_str());
    return false;
  }
  // The rename itself must survive a crash too.
  UniqueFd directory(open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) fsync(directory.get());
  seen_ = IdentityOf(info);
  ++counters_.writes;
  return true;
}

}  // namespace platform::prefs
