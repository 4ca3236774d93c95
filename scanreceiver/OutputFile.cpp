/*
 * Carries a scan from a hidden temporary file to its final name. PendingFile::Open creates the
 * file, the caller writes through file(), and Commit flushes, closes and renames it. Until that
 * rename succeeds the object owns the temporary path, and Abandon, which Open, a failing Commit
 * and the destructor all call, closes and deletes what is left. The helpers pass errno values up,
 * and FolderProblem turns them into sentences for the user; an empty string means success.
 */
#include "OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace scanreceiver {
namespace {

// Open builds names from this pair and RemoveStaleTemporaryFiles recognises leftovers by it, so
// both must change together.
constexpr const char* kTemporaryPrefix = ".scanreceiver-";
constexpr const char* kTemporarySuffix = ".part";

// mkdir -p; 0 or the errno of the step that failed.
int MakeFolders(const std::string& folder) {
  std::string path;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
    at = folder.find('/', at + 1);
    path = folder.substr(0, at);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  // mkdir reports EEXIST for a plain file too, so the last part is checked to be a directory.
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Moves from to to unless to exists: 0, EEXIST, or another errno.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean the flag is unsupported; others, EEXIST included, go to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace move: a hard link is refused just as
  // well when the name is taken.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::string ScanFileStem(const std::tm& localTime, int attempt) {
  char text[64];
  std::strftime(text, sizeof text, "Scan %Y-%m-%d at %H.%M.%S", &localTime);
  std::string stem = text;
  if (attempt > 1) stem += " (" + std::to_string(attempt) + ")";
  return stem;
}

std::string FolderProblem(const std::string& folder, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "the folder " + folder + " cannot be written to (permission denied)";
    case EROFS:
      return "the folder " + folder + " is on a read-only file system";
    case ENOSPC:
      return "the disk that holds " + folder + " is full";
    case ENOTDIR:
      return "the folder " + folder + " cannot be made: part of its path is a file";
    default:
      return "the folder " + folder + " cannot be used: " + std::strerror(error);
  }
}

std::string EnsureFolder(const std::string& folder) {
  int error = MakeFolders(folder);
  return error == 0 ? std::string() : FolderProblem(folder, error);
}

void KeepNewest(const std::string& folder, const std::string& prefix, size_t count) {
  std::error_code error;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
  // A folder that cannot be opened yields no entries, so nothing is removed.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      files.emplace_back(entry.last_write_time(error), entry.path());
    }
  }
  if (files.size() <= count) return;
  // Newest first, so with 12 matches and a count of 10, indexes 10 and 11 are deleted.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t index = count; index < files.size(); ++index) std::filesystem::remove(files[index].second, error);
}

std::string PendingFile::Open(const std::string& folder) {
  Abandon();
  folder_ = folder;
  if (std::string problem = EnsureFolder(folder); !problem.empty()) return problem;
  std::string pattern = folder + "/" + kTemporaryPrefix + "XXXXXX" + kTemporarySuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemps(name.data(), static_cast<int>(std::strlen(kTemporarySuffix)), O_CLOEXEC);
  if (fd < 0) return FolderProblem(folder, errno);
  // mkostemps creates the file readable by its owner alone; this lets others read the finished
  // scan.
  fchmod(fd, 0644);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    // Saved first, since close and unlink may overwrite errno. No stream owns the descriptor yet,
    // so it is closed by hand.
    int error = errno;
    close(fd);
    unlink(name.data());
    return FolderProblem(folder, error);
  }
  temporaryPath_ = name.data();
  return "";
}

std::string PendingFile::Commit(const std::tm& localTime, const std::string& extension, std::string* path) {
  if (file_ == nullptr) return "no file is being written";
  int error = 0;
  // fflush must come first: fsync only reaches data that has left the stdio buffer.
  if (std::fflush(file_) != 0 || fsync(fileno(file_)) != 0) error = errno;
  if (std::fclose(file_) != 0 && error == 0) error = errno;
  // fclose ends the stream even when it fails, so Abandon must not close it again.
  file_ = nullptr;
  if (error != 0) {
    Abandon();
    if (error == ENOSPC) return "the disk is full";
    return std::string("the file could not be written: ") + std::strerror(error);
  }
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::string candidate = folder_ + "/" + ScanFileStem(localTime, attempt) + extension;
    int moved = MoveWithoutReplacing(temporaryPath_, candidate);
    // A taken name moves on to the next suffix; the move itself is the test, leaving no gap
    // between checking and renaming.
    if (moved == EEXIST) continue;
    if (moved != 0) {
      Abandon();
      return FolderProblem(folder_, moved);
    }
    // Gives up ownership, so the destructor deletes nothing.
    temporaryPath_.clear();
    *path = candidate;
    return "";
  }
  Abandon();
  return "the folder " + folder_ + " already holds a thousand scans of that second";
}

void PendingFile::Abandon() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // Checked apart from the stream, because Commit gets here with the file closed but its temporary
  // name still present.
  if (!temporaryPath_.empty()) {
    unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
  }
}

// Matches by name alone, so it would also delete the file of an open PendingFile; Serve calls it
// before its event loop runs.
int RemoveStaleTemporaryFiles(const std::string& folder) {
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return 0;
  int removed = 0;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix) &&
        unlinkat(dirfd(directory), name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  closedir(directory);
  return removed;
}

}  // namespace scanreceiver
