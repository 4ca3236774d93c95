// The process table: one entry file and one listening socket per registration,
// in <runtime directory>/processes/. An entry names its process by pid and the
// process's start time (from /proc), so that a pid reused by another process
// is not taken for the registered one. Entries of processes that are gone are
// removed whenever the table is read.
//
// A process that LaunchApplication started has an entry from that moment, as
// launching: no socket yet, but a queue folder where what is sent to it waits
// until it registers (LaunchQueue.h). Its first registration replaces the
// entry. A launching entry counts only until its registration deadline.
#pragma once

#include <Carbon/Processes.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct Entry {
  pid_t pid = 0;
  uint32_t number = 0;       // the registration's number within its process, from 1
  uint64_t startTime = 0;    // the process's start time in clock ticks since boot (/proc/<pid>/stat)
  uint32_t launchTicks = 0;  // when it registered, in 1/60 s since boot
  OSType creator = 0;
  std::string name;
  std::string bundlePath;  // a platform path, may be empty
  // Set while the process has been launched but has not registered; then it
  // has no socket, and registerBy (ticks since boot) is when it is given up.
  bool launching = false;
  uint32_t registerBy = 0;

  ProcessSerialNumber Serial() const { return {static_cast<UInt32>(pid), number}; }
};

// How long a launched process may take to register before what waits for it
// is given up: generous, as a loaded machine starts programs slowly.
inline constexpr uint32_t kRegistrationWindowTicks = 30 * 60;

// <runtime>/processes, created private; "" when the runtime directory is unusable.
std::string TableDirectory();
std::string EntryPath(const std::string& directory, pid_t pid, uint32_t number);
std::string SocketPath(const std::string& directory, pid_t pid, uint32_t number);
// The folder where deliveries wait for a launching process.
std::string QueuePath(const std::string& directory, pid_t pid, uint32_t number);

// The start time of a running process, or nothing when there is no such process.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// Now, in ticks (1/60 s) since boot.
uint32_t TicksSinceBoot();

// Whether the entry's process still runs: the pid shows the same start time.
bool IsLive(const Entry& entry);
// Whether a launching entry's registration deadline has passed.
bool RegistrationOverdue(const Entry& entry);

// Writes the entry atomically, replacing any entry of that serial number.
// False when it could not be written.
bool WriteEntry(const std::string& directory, const Entry& entry);
// Writes the entry atomically only when there is none of that serial number.
// False when it could not be written; *existed tells that one was there.
bool CreateEntry(const std::string& directory, const Entry& entry, bool* existed);
// The entry of that serial number as it is on disk, live or not.
std::optional<Entry> ReadEntry(const std::string& directory, pid_t pid, uint32_t number);
// Removes an entry's file, socket and queue.
void RemoveEntry(const std::string& directory, pid_t pid, uint32_t number);
// Removes a queue folder and everything waiting in it.
void RemoveQueue(const std::string& directory, pid_t pid, uint32_t number);
// Every entry whose process still runs, ordered by serial number; entries of
// gone processes and unreadable entries are removed on the way. A launching
// entry past its registration deadline is left out (and left in place: its
// process may still register and replace it).
std::vector<Entry> LiveEntries(const std::string& directory);
// The live entry with that serial number; kCurrentProcess means this process's
// first registration.
std::optional<Entry> FindLive(const std::string& directory, const ProcessSerialNumber& serial);

}  // namespace platform::process
