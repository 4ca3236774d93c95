// The preference storage engine on plist values: merge, removal, change
// detection, damaged files and file modes, with real files in a sandbox home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "Sandbox.h"
#include "prefs/DomainFile.h"
#include "prefs/Plist.h"

using platform::prefs::DomainFile;
using platform::prefs::Plist;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// The Plist takes over the new node and frees it, so callers need not.
Plist String(const char* text) { return Plist(plist_new_string(text)); }
// A negative value wraps to its 64-bit pattern in the cast: -56 becomes 2^64 - 56. The test that
// stores -56 expects the file to show it as -56 again.
Plist Integer(int64_t value) { return Plist(plist_new_uint(static_cast<uint64_t>(value))); }

// The string held under the key, "<absent>" or "<not a string>".
std::string StringAt(DomainFile& file, const char* key) {
  Plist value = file.CopyValue(key);
  if (value == nullptr) return "<absent>";
  // The type is checked before the text is fetched, because text stays null for a node of another
  // type and a std::string cannot be built from null.
  if (plist_get_node_type(value.get()) != PLIST_STRING) return "<not a string>";
  char* text = nullptr;
  plist_get_string_val(value.get(), &text);
  std::string result(text);
  // libplist allocates the text for the caller, so it is freed once it has been copied into the
  // result.
  std::free(text);
  return result;
}

// Gives the permission bits, with set-id and sticky bits, or -1 if the path cannot be examined. No
// real mode equals -1, so a missing file fails a comparison instead of passing by chance.
int ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The names in the directory that begin with the prefix.
std::vector<std::string> FilesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Each test gets its own sandbox home, so files of one test are not seen by another. The
// preferences directory is not created here: tests that place a file by hand make it first, the
// others leave that to Synchronize.
class DomainFileTest : public ::testing::Test {
 protected:
  std::string Dir() const { return sandbox.home() + "/Library/Preferences"; }
  std::string PathOf(const char* domain) const { return Dir() + "/" + domain + ".plist"; }

  Sandbox sandbox;
};

TEST_F(DomainFileTest, OwnChangesAreSeenBeforeSynchronizeAndWrittenByIt) {
  DomainFile file(PathOf("com.example.a"));
  file.SetValue("Name", String("one"));
  EXPECT_EQ(StringAt(file, "Name"), "one");
  // SetValue changes memory only; nothing reaches the disk until Synchronize.
  EXPECT_FALSE(FileExists(file.path()));
  ASSERT_TRUE(file.Synchronize());
  ASSERT_TRUE(FileExists(file.path()));

  // A second engine on the same path shares no pending changes with the first, so what it returns
  // must have come from the file. Later tests use a fresh engine in the same way.
  DomainFile other(file.path());
  EXPECT_EQ(StringAt(other, "Name"), "one");
  EXPECT_EQ(other.CopyKeys(), std::vector<std::string>{"Name"});
}

TEST_F(DomainFileTest, MergeKeepsTheKeysOfBothWriters) {
  DomainFile first(PathOf("com.example.merge"));
  DomainFile second(first.path());
  first.SetValue("A", String("from first"));
  second.SetValue("B", String("from second"));
  second.SetValue("Shared", String("second"));
  // The first round writes A, then B and Shared from an engine that had not seen A. The second
  // writer must therefore read the file again and lay its own changes over it, or A would be lost.
  ASSERT_TRUE(first.Synchronize());
  ASSERT_TRUE(second.Synchronize());
  first.SetValue("Shared", String("first, later"));
  ASSERT_TRUE(first.Synchronize());
  // By now the second engine has nothing pending. It must take the newer "Shared" from the file
  // and not write back its own earlier value, which was already stored.
  ASSERT_TRUE(second.Synchronize());

  for (DomainFile* file : {&first, &second}) {
    EXPECT_EQ(StringAt(*file, "A"), "from first");
    EXPECT_EQ(StringAt(*file, "B"), "from second");
    EXPECT_EQ(StringAt(*file, "Shared"), "first, later");
  }
}

TEST_F(DomainFileTest, RemovalReachesTheFileAndLeavesOtherKeys) {
  DomainFile first(PathOf("com.example.remove"));
  first.SetValue("Keep", String("k"));
  first.SetValue("Drop", String("d"));
  ASSERT_TRUE(first.Synchronize());

  DomainFile second(first.path());
  // A null value records a removal. Until it is written it has to hide the stored key from both
  // CopyValue and CopyKeys, as the next two checks require.
  second.SetValue("Drop", nullptr);
  EXPECT_EQ(StringAt(second, "Drop"), "<absent>");
  EXPECT_EQ(second.CopyKeys(), std::vector<std::string>{"Keep"});
  ASSERT_TRUE(second.Synchronize());

  EXPECT_EQ(StringAt(first, "Drop"), "d");  // not yet synchronized
  // The first engine has made no change of its own to "Drop" since its last write, so the key's
  // absence from the file wins over the copy it still holds.
  ASSERT_TRUE(first.Synchronize());
  EXPECT_EQ(StringAt(first, "Drop"), "<absent>");
  EXPECT_EQ(StringAt(first, "Keep"), "k");
}

TEST_F(DomainFileTest, UnchangedFileIsNotReadAgainAndChangedOneIs) {
  DomainFile reader(PathOf("com.example.identity"));
  DomainFile writer(reader.path());
  writer.SetValue("V", String("1"));
  ASSERT_TRUE(writer.Synchronize());

  ASSERT_TRUE(reader.Synchronize());
  // Later counts are compared with this one, so the test does not depend on how many reads the
  // first load takes.
  int readsAfterFirst = reader.counters().reads;
  ASSERT_TRUE(reader.Synchronize());
  ASSERT_TRUE(reader.Synchronize());
  EXPECT_EQ(reader.counters().reads, readsAfterFirst);
  // An engine without changes must not write, however often it synchronizes.
  EXPECT_EQ(reader.counters().writes, 0);

  // Same size, new content: the identity (inode, time) still differs.
  writer.SetValue("V", String("2"));
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(reader.Synchronize());
  // Exactly one more read: the changed file is loaded once, while the two calls before it on the
  // unchanged file cost none.
  EXPECT_EQ(reader.counters().reads, readsAfterFirst + 1);
  EXPECT_EQ(StringAt(reader, "V"), "2");
}

TEST_F(DomainFileTest, SettingTheStoredValueAgainDoesNotRewriteTheFile) {
  DomainFile file(PathOf("com.example.same"));
  file.SetValue("V", Integer(-56));
  ASSERT_TRUE(file.Synchronize());
  file.SetValue("V", Integer(-56));
  ASSERT_TRUE(file.Synchronize());
  // The second SetValue stores what the file already holds, so the second Synchronize finds no
  // difference and the count stays at 1.
  EXPECT_EQ(file.counters().writes, 1);
  EXPECT_NE(ReadFile(file.path()).find("<integer>-56</integer>"), std::string::npos);
}

TEST_F(DomainFileTest, ReadingAMissingDomainCreatesNothing) {
  DomainFile file(PathOf("com.example.none"));
  EXPECT_EQ(StringAt(file, "X"), "<absent>");
  EXPECT_TRUE(file.Synchronize());
  EXPECT_TRUE(file.CopyKeys().empty());
  // The check is on the topmost directory, so it also rules out a lock file or an empty
  // preferences directory made by reading or by a Synchronize with nothing to write.
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library"));
}

TEST_F(DomainFileTest, FilesAreUserOnlyAndDirectoriesPrivate) {
  // None of the three directories exists yet, so this single write has to create them all, each
  // with the private mode.
  DomainFile file(sandbox.home() + "/Library/Preferences/ByHost/com.example.modes.0123.plist");
  file.SetValue("K", String("v"));
  ASSERT_TRUE(file.Synchronize());
  EXPECT_EQ(ModeOf(sandbox.home() + "/Library"), 0700);
  EXPECT_EQ(ModeOf(sandbox.home() + "/Library/Preferences"), 0700);
  EXPECT_EQ(ModeOf(sandbox.home() + "/Library/Preferences/ByHost"), 0700);
  EXPECT_EQ(ModeOf(file.path()), 0600);
  // The lock file stays beside the plist after the write and must be as private as the plist
  // itself.
  EXPECT_EQ(ModeOf(file.path() + ".lock"), 0600);
  // No temporary file is left behind.
  EXPECT_EQ(FilesStartingWith(sandbox.home() + "/Library/Preferences/ByHost", "com.example.modes.0123.plist.tmp")
                .size(),
            0u);
}

TEST_F(DomainFileTest, BinaryFilesAreReadAndRewrittenAsXml) {
  Plist root(plist_new_dict());
  // The dictionary takes over the new string node, so freeing the root frees both.
  plist_dict_set_item(root.get(), "Bin", plist_new_string("binary"));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  testing_support::MakeDirectories(Dir(), 0700);
  // The length is passed explicitly because a binary plist can contain zero bytes, at which a
  // plain C string would end. The buffer belongs to libplist and is freed with its own function
  // after the copy to disk.
  WriteFile(PathOf("com.example.bin"), std::string_view(bytes, length), 0600);
  plist_to_bin_free(bytes);

  DomainFile file(PathOf("com.example.bin"));
  EXPECT_EQ(StringAt(file, "Bin"), "binary");
  file.SetValue("More", String("x"));
  ASSERT_TRUE(file.Synchronize());
  // The rewritten file must be XML and still hold the value that came from the binary one, so the
  // change of format loses no keys.
  std::string xml = ReadFile(file.path());
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_NE(xml.find("<string>binary</string>"), std::string::npos);
}

// The contents are a view, not a copy. That works because the cases below point at literals and a
// constant array, which outlive the tests.
struct DamagedCase {
  const char* name;
  std::string_view contents;
};

// This is an array, not a pointer, so that sizeof counts the zero bytes inside the text; the case
// below subtracts 1 for the terminator. A view built from a pointer would stop at "comm" and turn
// this into another truncated file.
constexpr char kStringWithZeroByte[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>Key</key>\n\t<string>comm\0\0\0.brevock</string>\n</dict>\n</plist>\n";

class DamagedFileTest : public DomainFileTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFileTest, IsMovedAsideReadableAndTheDomainReadsEmpty) {
  std::string path = PathOf("com.example.damaged");
  testing_support::MakeDirectories(Dir(), 0700);
  WriteFile(path, GetParam().contents, 0600);

  DomainFile file(path);
  // Reading is enough to have the file moved aside; no Synchronize is needed first.
  EXPECT_EQ(StringAt(file, "Key"), "<absent>");
  EXPECT_TRUE(file.CopyKeys().empty());
  std::vector<std::string> aside = FilesStartingWith(Dir(), "com.example.damaged.plist.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  // The bytes must survive unchanged, so that the user can still recover something from the
  // damaged file.
  EXPECT_EQ(ReadFile(Dir() + "/" + aside[0]), GetParam().contents);
  // The mask asks only that the owner can read and write the file; other bits are not judged here.
  EXPECT_EQ(ModeOf(Dir() + "/" + aside[0]) & 0600, 0600);

  // New values go to a fresh file; the damaged one stays as it was.
  file.SetValue("Key", String("new"));
  ASSERT_TRUE(file.Synchronize());
  EXPECT_EQ(ReadFile(Dir() + "/" + aside[0]), GetParam().contents);
  EXPECT_EQ(StringAt(file, "Key"), "new");
  DomainFile fresh(path);
  EXPECT_EQ(StringAt(fresh, "Key"), "new");
}

// The cases fail for different reasons. Some break off or are no property list at all, one has the
// binary signature but an incomplete body, and one is well-formed with an array where a dictionary
// is required. The function at the end supplies the test names, so each case name must be unique
// and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"Garbage", "\x01\x02 this is not a property list \xff"},
        DamagedCase{"Truncated",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Key</key>\n"
                    "\t<string>va"},
        DamagedCase{"RootIsAnArray",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
                    "\t<string>x</string>\n</array>\n</plist>\n"},
        DamagedCase{"Empty", ""},
        DamagedCase{"TruncatedBinary", "bplist00\xd1\x01\x02"},
        // Found by fuzzing: libplist aborted the process when asked for a
        // string holding a zero byte.
        DamagedCase{"StringWithZeroByte",
                    std::string_view(kStringWithZeroByte, sizeof kStringWithZeroByte - 1)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DomainFileTest, SecondDamagedFileDoesNotReplaceTheFirstSetAside) {
  std::string path = PathOf("com.example.twice");
  testing_support::MakeDirectories(Dir(), 0700);
  WriteFile(path, "first garbage", 0600);
  // A Synchronize with nothing pending still loads the file, finds it damaged and sets it aside.
  // It reports success, since the domain is then simply empty.
  EXPECT_TRUE(DomainFile(path).Synchronize());
  WriteFile(path, "second garbage", 0600);
  EXPECT_TRUE(DomainFile(path).Synchronize());
  std::vector<std::string> aside = FilesStartingWith(Dir(), "com.example.twice.plist.corrupt-");
  ASSERT_EQ(aside.size(), 2u);
  std::set<std::string> contents;
  for (const auto& name : aside) contents.insert(ReadFile(Dir() + "/" + name));
  // The contents are compared as a set because a directory listing has no fixed order.
  EXPECT_EQ(contents, (std::set<std::string>{"first garbage", "second garbage"}));
}

TEST_F(DomainFileTest, FailedWriteReportsFalseAndKeepsPendingChanges) {
  // A plain file where the directory belongs blocks every write, even for root.
  testing_support::MakeDirectories(sandbox.home() + "/Library", 0700);
  WriteFile(Dir(), "not a directory", 0600);
  DomainFile file(PathOf("com.example.blocked"));
  file.SetValue("K", String("v"));
  // The directory cannot be created over the plain file, so the write fails. The value must stay
  // pending, because the retry below does not set it again.
  EXPECT_FALSE(file.Synchronize());
  EXPECT_EQ(StringAt(file, "K"), "v");

  // Removing the obstacle is all that changes before the retry, so the value written then can only
  // be the one kept from the failed attempt.
  ASSERT_EQ(unlink(Dir().c_str()), 0);
  EXPECT_TRUE(file.Synchronize());
  DomainFile fresh(file.path());
  EXPECT_EQ(StringAt(fresh, "K"), "v");
}

TEST_F(DomainFileTest, TwoThreadsOnOneEngineLoseNoWrite) {
  // ForPath supplies one engine that both threads use, so this tests the engine's handling of
  // concurrent calls. The process test below tests the file's instead, with an engine on each
  // side.
  DomainFile& shared = DomainFile::ForPath(PathOf("com.example.threads"));
  constexpr int kRounds = 100;
  auto writer = [&](const char* prefix) {
    for (int i = 0; i < kRounds; ++i) {
      // The prefixes keep the keys distinct, a0 to a99 and b0 to b99, so a complete file has 200
      // keys and any lost write lowers the count.
      shared.SetValue(std::string(prefix) + std::to_string(i), Integer(i));
      EXPECT_TRUE(shared.Synchronize());
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  DomainFile fresh(shared.path());
  EXPECT_EQ(fresh.CopyKeys().size(), 2u * kRounds);
}

TEST_F(DomainFileTest, TwoProcessesWritingAtOnceLoseNoWrite) {
  constexpr int kRounds = 200;
  std::string path = PathOf("com.example.processes");
  auto writeKeys = [&](const char* prefix) {
    // The engine is created inside the function, which runs after the fork, so parent and child
    // share no engine state and meet only at the file.
    DomainFile file(path);
    for (int i = 0; i < kRounds; ++i) {
      file.SetValue(std::string(prefix) + std::to_string(i), Integer(i));
      if (!file.Synchronize()) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs neither the rest of this test nor the exit
  // handlers copied from the parent. Its result travels in the exit status.
  if (child == 0) _exit(writeKeys("child") ? 0 : 1);
  EXPECT_TRUE(writeKeys("parent"));
  int status = 0;
  // The parent waits before it reads the file; otherwise keys the child had yet to write would
  // look lost.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  DomainFile fresh(path);
  std::vector<std::string> keys = fresh.CopyKeys();
  EXPECT_EQ(keys.size(), 2u * kRounds);
  // The count of 400 already shows that nothing is missing; this samples rounds 0, 37, 74, 111,
  // 148 and 185 to show that the keys are the expected ones from both sides.
  for (int i = 0; i < kRounds; i += 37) {
    EXPECT_NE(fresh.CopyValue("parent" + std::to_string(i)), nullptr) << i;
    EXPECT_NE(fresh.CopyValue("child" + std::to_string(i)), nullptr) << i;
  }
}

}  // namespace
