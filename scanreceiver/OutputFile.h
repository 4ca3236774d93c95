// Scan files: named by the date and time of the scan, written under a
// temporary name in the destination folder, and moved to their final name
// only when complete, never over an existing file.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace scanreceiver {

// "Scan 2026-12-16 at 22.40.05" for that local time; attempt 2 and on add
// " (2)", " (3)" … so that two scans within one second both keep their files.
std::string ScanFileStem(const std::tm& localTime, int attempt = 1);

// A file being written: a hidden temporary file in the folder, removed again
// unless Commit moved it to its final name.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Abandon(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Makes the folder (and its parents) when missing and opens a new temporary
  // file in it. "" on success, else why not, for the user.
  std::string Open(const std::string& folder);
  FILE* file() const { return file_; }

  // Flushes the file to the disk and gives it the first free name among
  // "<stem><extension>", "<stem> (2)<extension>" …; the final path in *path.
  // "" on success, else why not (the temporary file is then removed).
  std::string Commit(const std::tm& localTime, const std::string& extension, std::string* path);
  // Closes and removes the temporary file; safe to call twice.
  void Abandon();

 private:
  std::string folder_;
  std::string temporaryPath_;
  FILE* file_ = nullptr;
};

// Makes the folder and its parents when missing; "" when it is there, else
// why not, for the user.
std::string EnsureFolder(const std::string& folder);

// Removes all but the newest files of the folder whose names start with prefix.
void KeepNewest(const std::string& folder, const std::string& prefix, size_t count);

// Why a folder cannot take files, for the user: errno of a failed mkdir or open.
std::string FolderProblem(const std::string& folder, int error);

// Removes temporary files that an earlier receiver left behind when it was
// killed in the middle of a scan; returns how many.
int RemoveStaleTemporaryFiles(const std::string& folder);

}  // namespace scanreceiver
