// The storage engine behind the preference calls: one DomainFile per
// property-list file, holding what this process last read or wrote there and
// the changes it has made since. Synchronize merges those changes key by key
// into what is on disk under an exclusive lock, so that two processes (or two
// threads) writing different keys of one domain lose nothing.
//
// Files beside the domain file <name>.plist, all in its directory (0700):
//   <name>.plist                  the values, XML (binary is read too), 0600
//   <name>.plist.lock             the flock target, 0600, never removed
//   <name>.plist.tmp-XXXXXX       a write in progress, renamed over the domain
//   <name>.plist.corrupt-<UTC>    a file that did not parse, kept for the user
//
// Values are libplist nodes. Every operation is safe to call from any thread;
// a mutex per file serialises the threads of this process, and flock on a
// lock file beside the domain serialises processes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "prefs/Plist.h"

namespace platform::prefs {

// What a file was when last seen, to tell whether another process has
// replaced or changed it since.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileIdentity& other) const;
};

class DomainFile {
 public:
  // The process-wide engine of the file at that path; it lives as long as the
  // process, so callers may keep the reference.
  static DomainFile& ForPath(const std::string& path);

  // A separate engine for the path, with its own cache and pending changes.
  // Tests use two of them to act as two processes.
  explicit DomainFile(std::string path);
  DomainFile(const DomainFile&) = delete;
  DomainFile& operator=(const DomainFile&) = delete;

  // A copy of the value under the key as this process sees it (its own
  // pending changes included), or null when absent.
  Plist CopyValue(std::string_view key);
  // Records a change to be written by the next Synchronize. A null value
  // removes the key. Takes ownership of the value.
  void SetValue(std::string_view key, Plist value);
  // The keys of the domain as this process sees it, in byte order.
  std::vector<std::string> CopyKeys();
  // Merges pending changes into the file and reads what others wrote.
  bool Synchronize();

  const std::string& path() const { return path_; }

  // How often the file was read and written, for tests of change detection.
  struct Counters {
    int reads = 0;
    int writes = 0;
  };
  Counters counters();

 private:
  // Brings the cache up to date with the file and, when writePending, writes
  // the pending changes. Called with mutex_ held.
  bool SyncLocked(bool writePending);
  // Reads the file into cache_ unless it is the one last seen. Called with
  // the file lock held.
  bool RefreshLocked();
  bool WriteLocked(plist_t dictionary);
  void LoadOnce();

  const std::string path_;
  std::mutex mutex_;
  bool loaded_ = false;
  Plist cache_;  // the dictionary last read or written; never null once loaded
  FileIdentity seen_;
  std::map<std::string, Plist, std::less<>> pendingSets_;
  std::set<std::string, std::less<>> pendingRemovals_;
  Counters counters_;
};

}  // namespace platform::prefs
