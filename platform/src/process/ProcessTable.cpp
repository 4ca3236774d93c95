/*
 * Keeps process registrations as small text files in one directory, so that separate processes can
 * share them without a server. An entry travels as "key value" lines: EntryText writes them and
 * ReadEntryFile parses them back, refusing a file that lacks a required key. Writers fill a
 * temporary file first and then rename or link it into place, so readers need no lock for entries.
 * LiveEntries is the central read: it compares each entry with /proc, drops what is stale and
 * sorts the rest, and FindLive searches its result. Only the queue folders are locked, because
 * senders add files to them while they may be being removed.
 */
#include "process/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/Owner.h"
#include "base/Paths.h"
#include "base/UniqueFd.h"

namespace platform::process {
namespace {

std::string Name(pid_t pid, uint32_t number) { return std::to_string(pid) + "-" + std::to_string(number); }

// The whole text must be the number: for "12x" the parse stops at the x, so end is not the end of
// the text and the result is false. A value too large for T fails as well.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseHex(std::string_view text, uint32_t* value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Only the first blank of a line separates key from value, so a name may contain blanks and an
// empty bundle path is still accepted as "bundle " with nothing after it. A line without a blank
// or with a bad number rejects the whole file, while an unknown key is passed over.
std::optional<Entry> ReadEntryFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Entry entry;
  bool seen[7] = {};
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string_view key(line.data(), space);
    std::string_view value(line.data() + space + 1, line.size() - space - 1);
    bool ok = true;
    if (key == "pid") ok = ParseNumber(value, &entry.pid), seen[0] = true;
    else if (key == "number") ok = ParseNumber(value, &entry.number), seen[1] = true;
    else if (key == "start") ok = ParseNumber(value, &entry.startTime), seen[2] = true;
    else if (key == "launch") ok = ParseNumber(value, &entry.launchTicks), seen[3] = true;
    else if (key == "creator") ok = ParseHex(value, &entry.creator), seen[4] = true;
    else if (key == "name") entry.name = value, seen[5] = true;
    else if (key == "bundle") entry.bundlePath = value, seen[6] = true;
    else if (key == "launching") ok = ParseNumber(value, &entry.registerBy), entry.launching = true;
    if (!ok) return std::nullopt;
  }
  // The seven keys must all have appeared. "launching" is not among them, because its absence is
  // what marks a registered process.
  if (!std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; })) return std::nullopt;
  return entry;
}

// The name and bundle path must hold no line break, since the rest of the value would be read back
// as a line of its own. PlatformRegisterProcess refuses such text before it gets here.
std::string EntryText(const Entry& entry) {
  // Eight hex digits and the terminating zero: 0x4150504C becomes "4150504c".
  char creator[9];
  std::snprintf(creator, sizeof creator, "%08x", entry.creator);
  std::string text = "pid " + std::to_string(entry.pid) + "\nnumber " + std::to_string(entry.number) + "\nstart " +
                     std::to_string(entry.startTime) + "\nlaunch " + std::to_string(entry.launchTicks) + "\ncreator " +
                     creator + "\nname " + entry.name + "\nbundle " + entry.bundlePath + "\n";
  if (entry.launching) text += "launching " + std::to_string(entry.registerBy) + "\n";
  return text;
}

// Writes the text to a new file at path; false (and nothing left) on failure.
bool WriteNewFile(const std::string& path, const std::string& text) {
  // Truncating matters when an interrupted write has left a temporary file of the same name: none
  // of its old text remains.
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in a failed state, so this one test covers them too,
  // along with errors that show only when the buffer is written out.
  if (!out.flush()) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

void RemoveQueueAt(const std::string& path) {
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return;
  // Under the queue's lock, so that no sender is halfway through adding to it.
  flock(folder.get(), LOCK_EX);
  // The directory stream takes over the descriptor it is given, so it gets a duplicate. The lock
  // belongs to the open folder that both share and lasts until folder is closed too, at the end of
  // the function.
  if (UniqueDir dir{fdopendir(dup(folder.get()))}) {
    std::vector<std::string> names;
    while (dirent* item = readdir(dir.get())) {
      std::string_view name(item->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    dir.Reset();
    for (const std::string& name : names) unlinkat(folder.get(), name.c_str(), 0);
  }
  // Still under the lock. rmdir removes only an empty folder, so if a file could not be removed
  // the folder stays.
  rmdir(path.c_str());
}

bool SerialLess(const Entry& a, const Entry& b) { return a.pid != b.pid ? a.pid < b.pid : a.number < b.number; }

}  // namespace

std::string TableDirectory() {
  std::string runtime = RuntimeDirectory();
  if (runtime.empty()) return std::string();
  std::string directory = runtime + "/processes";
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the directory's place is refused, as is a
  // directory owned by another user. mkdir accepts an existing name without telling what it is,
  // hence this check.
  if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
    return std::string();
  }
  return directory;
}

std::string EntryPath(const std::string& directory, pid_t pid, uint32_t number) {
  return directory + "/" + Name(pid, number) + ".entry";
}

std::string SocketPath(const std::string& directory, pid_t pid, uint32_t number) {
  return directory + "/" + Name(pid, number) + ".sock";
}

std::string QueuePath(const std::string& directory, pid_t pid, uint32_t number) {
  return directory + "/" + Name(pid, number) + ".queue";
}

bool IsLive(const Entry& entry) {
  if (entry.pid <= 0) return false;
  std::optional<uint64_t> start = ProcessStartTime(entry.pid);
  return start && *start == entry.startTime;
}

// For example, with registerBy 10 and the clock at 4294967290, shortly before the wrap, the
// difference reads as -16, not yet overdue; at tick 10 it is 0 and the deadline has passed. This
// holds while the two lie less than 2^31 ticks apart, a little over 414 days.
bool RegistrationOverdue(const Entry& entry) {
  // Ticks wrap after 2^32; the difference read as signed stays right across it.
  return entry.launching && static_cast<int32_t>(TicksSinceBoot() - entry.registerBy) >= 0;
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses, so fields are
  // counted from the last closing parenthesis; the start time is field 22.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  char state = 0;
  // The text after the parenthesis begins with field 3, the state, so the count starts there. The
  // state is kept until field 22 is reached, where both decide the result.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3) state = field.empty() ? 0 : field[0];
    if (index == 22) {
      uint64_t start = 0;
      // A zombie has ended; it no longer receives anything.
      if (state == 'Z' || state == 'X' || !ParseNumber(field, &start)) return std::nullopt;
      return start;
    }
  }
  return std::nullopt;
}

uint32_t TicksSinceBoot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  // The divisor is 1/60 s in nanoseconds, rounded up, so a fraction of a second gives at most 59
  // and never runs into the next second. For 2.5 s the result is 120 + 29 = 149.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 60 + static_cast<uint64_t>(now.tv_nsec) / 16666667);
}

bool WriteEntry(const std::string& directory, const Entry& entry) {
  std::string path = EntryPath(directory, entry.pid, entry.number);
  std::string temporary = path + ".tmp";
  if (!WriteNewFile(temporary, EntryText(entry))) return false;
  // Readers see either no entry or a whole one.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool CreateEntry(const std::string& directory, const Entry& entry, bool* existed) {
  *existed = false;
  std::string path = EntryPath(directory, entry.pid, entry.number);
  // A temporary name of its own, so that it never meets WriteEntry's.
  std::string temporary = path + ".new";
  if (!WriteNewFile(temporary, EntryText(entry))) return false;
  // link, unlike rename, never replaces what is there.
  bool linked = link(temporary.c_str(), path.c_str()) == 0;
  *existed = !linked && errno == EEXIST;
  // The temporary name goes in either case; after a successful link the entry's own name keeps the
  // file. This call must stay below the test of errno, which it could overwrite.
  unlink(temporary.c_str());
  return linked;
}

std::optional<Entry> ReadEntry(const std::string& directory, pid_t pid, uint32_t number) {
  std::optional<Entry> entry = ReadEntryFile(EntryPath(directory, pid, number));
  // The contents must agree with the file name, so an entry never answers for another serial
  // number.
  if (entry && (entry->pid != pid || entry->number != number)) return std::nullopt;
  return entry;
}

void RemoveEntry(const std::string& directory, pid_t pid, uint32_t number) {
  // The entry goes first, so that a process reading the table from here on does not find an entry
  // whose socket is already gone.
  unlink(EntryPath(directory, pid, number).c_str());
  unlink(SocketPath(directory, pid, number).c_str());
  RemoveQueue(directory, pid, number);
}

void RemoveQueue(const std::string& directory, pid_t pid, uint32_t number) {
  RemoveQueueAt(QueuePath(directory, pid, number));
}

std::vector<Entry> LiveEntries(const std::string& directory) {
  std::vector<Entry> live;
  if (directory.empty()) return live;
  UniqueDir dir(opendir(directory.c_str()));
  if (!dir) return live;
  std::vector<std::string> names;
  while (dirent* item = readdir(dir.get())) {
    std::string_view name(item->d_name);
    // Temporary files end in ".entry.tmp" or ".entry.new" and so are not taken for entries while a
    // writer is still filling them.
    if (name.size() > 6 && name.substr(name.size() - 6) == ".entry") names.emplace_back(name);
  }
  dir.Reset();
  for (const std::string& name : names) {
    std::string path = directory + "/" + name;
    std::optional<Entry> entry = ReadEntryFile(path);
    if (entry && Name(entry->pid, entry->number) + ".entry" == name && IsLive(*entry)) {
      if (!RegistrationOverdue(*entry)) live.push_back(std::move(*entry));
      continue;
    }
    // A gone process's entry, or one that is not ours to read: clean it and
    // the socket and queue beside it.
    unlink(path.c_str());
    // The names beside it come from the file name, not from the entry, which may have been
    // unreadable: "12-1.entry" leads to "12-1.sock" and "12-1.queue".
    std::string base = name.substr(0, name.size() - 6);
    unlink((directory + "/" + base + ".sock").c_str());
    RemoveQueueAt(directory + "/" + base + ".queue");
  }
  // GetNextProcess relies on this order to find the successor of a serial number. Numbers are
  // compared as numbers, so 12-2 comes before 12-10.
  std::sort(live.begin(), live.end(), SerialLess);
  return live;
}

std::optional<Entry> FindLive(const std::string& directory, const ProcessSerialNumber& serial) {
  std::vector<Entry> entries = LiveEntries(directory);
  for (const Entry& entry : entries) {
    // The entries are sorted, so for kCurrentProcess the first match is this process's lowest
    // number still in the table: with 1 removed and 2 present, it is 2.
    bool current = serial.highLongOfPSN == 0 && serial.lowLongOfPSN == kCurrentProcess;
    if (current ? entry.pid == getpid()
                : entry.pid == static_cast<pid_t>(serial.highLongOfPSN) && entry.number == serial.lowLongOfPSN) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace platform::process
