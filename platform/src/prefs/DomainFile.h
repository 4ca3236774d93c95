// The storage engine behind the preference calls: one DomainFile per
// property-list file, holding what this process last read or wrote there and
// the changes it has made since. Synchronize merges those changes key by key
// into what is on disk under an exclusive lock, so that two processes (or two
// threads) writing different keys of one domain lose nothing.
//
// Files in the domain file's folder (0700):
//   <name>.plist                  the values, XML (binary is read too), 0600
//   <name>.plist.tmp-XXXXXX       a write in progress, renamed over the domain
//   <name>.plist.corrupt-<UTC>    a damaged file, kept for the user
//
// The domain file may be a symbolic link (dotfile managers make them): it is
// read through the link, and a write replaces the link's final target
// atomically (temporary file beside the target, then rename), keeping the
// target's mode; the link stays a link. No mode is ever changed through a
// link.
//
// A damaged file is one that does not parse as a property list with a
// dictionary at its root, nests deeper than kMaxNesting, or is larger than
// kMaxPlistBytes. It is renamed to <name>.plist.corrupt-<UTC> beside the
// domain file and the domain starts over empty; when the domain file is a
// link, the link itself is renamed, so its target (which may live anywhere)
// is neither renamed nor changed, and the next write makes a plain file.
// Moving a file aside, and a domain that cannot be written or read (once per
// run of failures, again after a success), are reported through
// platform::Diagnose.
//
// Values are libplist nodes. Every operation is safe to call from any thread;
// a mutex per file serialises the threads of this process, and flock on the
// domain file's folder serialises processes. The lock is taken on the folder
// itself, so no lock file is left among the user's preferences, and it
// depends on nothing but where the file is: every process that writes the
// domain takes the same lock, whatever its environment.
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

// The tests' window on a domain file (defined with the tests).
struct DomainFileTestAccess;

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
  // removes the key. Takes ownership of the value. A value nested so deeply
  // that the file would nest deeper than kMaxNesting is not recorded:
  // reading the file back would find it damaged.
  void SetValue(std::string_view key, Plist value);
  // The keys of the domain as this process sees it, in byte order.
  std::vector<std::string> CopyKeys();
  // Merges pending changes into the file and reads what others wrote.
  bool Synchronize();

  const std::string& path() const { return path_; }

 private:
  // Lets the tests of change detection see how often the file was read and
  // written.
  friend struct ::DomainFileTestAccess;

  struct Counters {
    int reads = 0;
    int writes = 0;
  };
  Counters counters();

  // Brings the cache up to date with the file and, when writePending, writes
  // the pending changes. Called with mutex_ held.
  bool SyncLocked(bool writePending);
  // Reads the file into cache_ unless it is the one last seen. Called with
  // the file lock held.
  bool RefreshLocked();
  bool WriteLocked(plist_t dictionary);
  // Renames the damaged file (or the link to it) aside and reports it; fd is
  // the damaged file, opened without following a link unless viaLink.
  bool MoveAsideLocked(int fd, bool viaLink, PlistFault fault);
  void LoadOnce();
  // Records why the current synchronization failed; returns false.
  bool Failed(int error);
  bool Failed(std::string reason);
  // Reports a failure once per run of failures; writing tells whether the
  // synchronization had changes to write.
  void NoteOutcome(bool succeeded, bool writing);

  const std::string path_;
  std::mutex mutex_;
  bool loaded_ = false;
  Plist cache_;  // the dictionary last read or written; never null once loaded
  FileIdentity seen_;
  std::map<std::string, Plist, std::less<>> pendingSets_;
  std::set<std::string, std::less<>> pendingRemovals_;
  Counters counters_;
  std::string failure_;           // why the last synchronization failed
  bool failureReported_ = false;  // a failure has been reported since the last success
  bool reportedWhileWriting_ = false;
};

}  // namespace platform::prefs
