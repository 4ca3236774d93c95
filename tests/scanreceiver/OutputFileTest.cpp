// Scan files: dated names, a temporary name until complete, never replacing a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "OutputFile.h"
#include "Sandbox.h"
#include "ScanReceiver.h"

using namespace scanreceiver;
using namespace testing_support;

namespace {

// A fixed time makes the file names predictable. tm_year counts from 1900 and tm_mon from 0, so
// this is 2 January 2026, 09:05:07.
std::tm Moment() {
  std::tm moment{};
  moment.tm_year = 2026 - 1900;
  moment.tm_mon = 0;
  moment.tm_mday = 2;
  moment.tm_hour = 9;
  moment.tm_min = 5;
  moment.tm_sec = 7;
  return moment;
}

// Takes a scan through its whole life: open a temporary file, write, commit under the final name.
// Returns the path, or nothing with the reason in error. After a failure the PendingFile's
// destructor clears away what was begun.
std::string WriteScan(const std::string& folder, const std::string& contents, std::string* error = nullptr) {
  PendingFile file;
  std::string problem = file.Open(folder);
  if (problem.empty()) {
    std::fputs(contents.c_str(), file.file());
    std::string path;
    problem = file.Commit(Moment(), ".png", &path);
    if (problem.empty()) return path;
  }
  if (error != nullptr) *error = problem;
  return "";
}

}  // namespace

TEST(OutputFileTest, NamesCarryTheDateAndTimeAndANumberWhenTaken) {
  EXPECT_EQ(ScanFileStem(Moment()), "Scan 2026-01-02 at 09.05.07");
  EXPECT_EQ(ScanFileStem(Moment(), 2), "Scan 2026-01-02 at 09.05.07 (2)");
}

TEST(OutputFileTest, ANewScanNeverReplacesAFileAndLeavesNoTemporaryFile) {
  Sandbox sandbox;
  std::string folder = sandbox.base() + "/Pictures/Scans";  // made on first use
  WriteFile(sandbox.base() + "/Pictures/Scans/Scan 2026-01-02 at 09.05.07.png", "older");
  std::string second = WriteScan(folder, "second");
  std::string third = WriteScan(folder, "third");
  EXPECT_EQ(second, folder + "/Scan 2026-01-02 at 09.05.07 (2).png");
  EXPECT_EQ(third, folder + "/Scan 2026-01-02 at 09.05.07 (3).png");
  EXPECT_EQ(ReadFile(folder + "/Scan 2026-01-02 at 09.05.07.png"), "older");
  EXPECT_EQ(ReadFile(second), "second");
  // The older file and the two new scans: a leftover temporary file would make it four or more.
  EXPECT_EQ(FolderEntries(folder).size(), 3u);
  struct stat info {};
  ASSERT_EQ(stat(second.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(OutputFileTest, AnAbandonedFileIsGoneAndAStaleOneIsCleared) {
  Sandbox sandbox;
  std::string folder = sandbox.base() + "/Scans";
  {
    PendingFile file;
    ASSERT_EQ(file.Open(folder), "");
    std::fputs("half a scan", file.file());
    ASSERT_EQ(FolderEntries(folder).size(), 1u);
    EXPECT_TRUE(FolderEntries(folder).front().starts_with(".scanreceiver-"));
    file.Abandon();
    EXPECT_TRUE(FolderEntries(folder).empty());
  }
  {
    // Neither committed nor abandoned, so only the end of this block can remove its temporary
    // file.
    PendingFile dropped;
    ASSERT_EQ(dropped.Open(folder), "");
  }
  EXPECT_TRUE(FolderEntries(folder).empty()) << "the destructor abandons too";
  // Only a name of the temporary kind is cleared and counted; the finished scan beside it stays.
  WriteFile(folder + "/.scanreceiver-abcdef.part", "left by a killed receiver");
  WriteFile(folder + "/Scan.png", "a scan");
  EXPECT_EQ(RemoveStaleTemporaryFiles(folder), 1);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"Scan.png"});
}

TEST(OutputFileTest, AFolderThatCannotBeMadeIsToldPlainly) {
  Sandbox sandbox;
  WriteFile(sandbox.base() + "/file", "");
  std::string error;
  // A plain file stands where a parent folder is needed, so the folder cannot be made even by
  // root.
  EXPECT_EQ(WriteScan(sandbox.base() + "/file/Scans", "x", &error), "");
  EXPECT_NE(error.find("part of its path is a file"), std::string::npos) << error;
  if (geteuid() != 0) {  // root writes anywhere
    MakeDirectories(sandbox.base() + "/locked");
    chmod((sandbox.base() + "/locked").c_str(), 0555);
    EXPECT_EQ(WriteScan(sandbox.base() + "/locked", "x", &error), "");
    EXPECT_NE(error.find("permission denied"), std::string::npos) << error;
  }
}

TEST(OutputFileTest, OnlyTheNewestThumbnailsAreKept) {
  Sandbox sandbox;
  std::string folder = sandbox.base() + "/thumbnails";
  for (int i = 1; i <= 5; ++i) {
    std::string path = folder + "/scan-" + std::to_string(i) + ".png";
    WriteFile(path, "png");
    // Sets the times by hand, one second apart from 1001 to 1005, since files written in quick
    // succession could share a time and leave the newest undecided.
    timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  WriteFile(folder + "/other.png", "not a thumbnail");
  // Only names with the prefix are counted: scan-4 and scan-5 fill the two places. other.png is
  // newer than all of them, yet it neither takes a place nor is removed.
  KeepNewest(folder, "scan-", 2);
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"other.png", "scan-4.png", "scan-5.png"}));
}
