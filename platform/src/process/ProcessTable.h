// The process table: one entry file and one listening socket per registration,
// in <runtime directory>/processes/. An entry names its process by pid and the
// process's start time (from /proc), so that a pid reused by another process
// is not taken for the registered one. Entries of processes that are gone are
// removed whenever the table is read.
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
  uint32_t number = 0;      // the registration's number within its process, from 1
  uint64_t startTime = 0;   // the process's start time in clock ticks since boot (/proc/<pid>/stat)
  uint32_t launchTicks = 0; // when it registered, in 1/60 s since boot
  OSType creator = 0;
  std::string name;
  std::string bundlePath;   // a platform path, may be empty

  ProcessSerialNumber Serial() const { return {static_cast<UInt32>(pid), number}; }
};

// <runtime>/processes, created private; "" when the runtime directory is unusable.
std::string TableDirectory();
std::string EntryPath(const std::string& directory, pid_t pid, uint32_t number);
std::string SocketPath(const std::string& directory, pid_t pid, uint32_t number);

// The start time of a running process, or nothing when there is no such process.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// Now, in ticks (1/60 s) since boot.
uint32_t TicksSinceBoot();

// Writes the entry atomically. False when it could not be written.
bool WriteEntry(const std::string& directory, const Entry& entry);
// Removes an entry's file and socket.
void RemoveEntry(const std::string& directory, pid_t pid, uint32_t number);
// Every entry whose process still runs, ordered by serial number; entries of
// gone processes and unreadable entries are removed on the way.
std::vector<Entry> LiveEntries(const std::string& directory);
// The live entry with that serial number; kCurrentProcess means this process's
// first registration.
std::optional<Entry> FindLive(const std::string& directory, const ProcessSerialNumber& serial);

}  // namespace platform::process
