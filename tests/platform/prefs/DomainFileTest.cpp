// The preference storage engine on plist values: merge, removal, change
// detection, damaged and hostile files, symbolic links, file modes, locking
// and what it reports, with real files in a sandbox home.
#include <gtest/gtest.h>
#include <platform/Diagnostics.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "NestedPlist.h"
#include "Sandbox.h"
#include "prefs/DomainFile.h"
#include "prefs/Plist.h"

using platform::prefs::DomainFile;
using platform::prefs::kMaxNesting;
using platform::prefs::Plist;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

// Reaches the engine's read and write counts; declared a friend by DomainFile.
struct DomainFileTestAccess {
  static DomainFile::Counters Counters(DomainFile& file) { return file.counters(); }
};

namespace {

Plist String(const char* text) { return Plist(plist_new_string(text)); }
// The cast keeps the bits of a negative value, so -56 goes in as 2^64 - 56.
// SettingTheStoredValueAgainDoesNotRewriteTheFile relies on that pattern coming out as -56 again
// in the written XML.
Plist Integer(int64_t value) { return Plist(plist_new_uint(static_cast<uint64_t>(value))); }

// The string held under the key, "<absent>" or "<not a string>".
std::string StringAt(DomainFile& file, const char* key) {
  // The copy belongs to the local Plist. Null is checked before the node type is asked for, and
  // the two marker texts let a failed comparison show whether the key was missing or held another
  // type.
  Plist value = file.CopyValue(key);
  if (value == nullptr) return "<absent>";
  if (plist_get_node_type(value.get()) != PLIST_STRING) return "<not a string>";
  // libplist hands out a separately allocated copy of the text, so it is moved into a std::string
  // and then freed here.
  char* text = nullptr;
  plist_get_string_val(value.get(), &text);
  std::string result(text);
  std::free(text);
  return result;
}

// Returns -1 when stat fails, which no real mode can equal. stat follows symbolic links, so for a
// link this gives the mode of its target; the mask drops the file type and keeps the permission
// bits.
int ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The names in the directory that begin with the prefix.
std::vector<std::string> FilesStartingWith(const std::string& directory, const std::string& prefix) {
  std::vector<std::string> names;
  // The iterator throws when the directory does not exist, and its order is unspecified, so
  // callers check counts or collect the names into a set.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // plain "begins with" test.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Records the lines the layer hands to the program's diagnostic handler
// while it lives.
class DiagnosticLines {
 public:
  struct Line {
    int priority;
    std::string text;
  };
  // The handler is given this object's address as its context, so the object must stay where it is
  // while registered. A copy would also unregister the handler in its destructor while the first
  // object still counted on it.
  DiagnosticLines() { PlatformSetDiagnosticHandler(&Record, this); }
  ~DiagnosticLines() { PlatformSetDiagnosticHandler(nullptr, nullptr); }
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;

  // The lines recorded since the last call.
  std::vector<Line> Take() {
    // The exchange empties the list under the same lock that Record takes, so no line is lost or
    // returned twice. A later call that returns nothing therefore proves silence since the
    // previous call, not since the start of the test.
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  // A static function, because the handler is a plain function pointer; the object comes back
  // through the context. The lock covers lines reported from other threads, and the message is
  // copied into a std::string before returning.
  static void Record(int priority, const char* message, void* context) {
    auto* self = static_cast<DiagnosticLines*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({priority, message});
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A value of arrays nested `nesting` deep.
Plist NestedArrays(int nesting) {
  // Starts with the innermost, empty array and wraps it nesting - 1 times: for 3, one array is
  // made here and the loop adds two around it.
  Plist value(plist_new_array());
  for (int level = 1; level < nesting; ++level) {
    Plist outer(plist_new_array());
    // Appending gives the item to the outer array, so Release must let go of it first; otherwise
    // both would free the same node.
    plist_array_append_item(outer.get(), value.Release());
    value = std::move(outer);
  }
  return value;
}

bool IsLink(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, whereas the stat call in ModeOf would report on its target.
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

class DomainFileTest : public ::testing::Test {
 protected:
  // Injected failures are not tied to the fixture object, and a test may end with one still
  // switched on, as UnwritableDomainIsReportedOncePerRunOfFailures does. Clearing them here keeps
  // them out of the next test.
  void TearDown() override { PlatformClearCallFailures(); }

  std::string Dir() const { return sandbox.home() + "/Library/Preferences"; }
  std::string PathOf(const char* domain) const { return Dir() + "/" + domain + ".plist"; }

  Sandbox sandbox;
  // Declared after the sandbox and so destroyed before it: the diagnostic handler is removed
  // first, then the sandbox goes.
  DiagnosticLines diagnostics;
};

TEST_F(DomainFileTest, OwnChangesAreSeenBeforeSynchronizeAndWrittenByIt) {
  DomainFile file(PathOf("com.example.a"));
  file.SetValue("Name", String("one"));
  EXPECT_EQ(StringAt(file, "Name"), "one");
  EXPECT_FALSE(FileExists(file.path()));
  ASSERT_TRUE(file.Synchronize());
  ASSERT_TRUE(FileExists(file.path()));

  // A second engine on the same path shares no pending changes with the first, so what it returns
  // must have come from the file.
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
  ASSERT_TRUE(first.Synchronize());
  ASSERT_TRUE(second.Synchronize());
  // The first engine changes Shared after the second has written it, so the later write must win.
  // The last Synchronize of the second engine has to pick that value up, which works only if its
  // own earlier "second" is no longer pending once written.
  first.SetValue("Shared", String("first, later"));
  ASSERT_TRUE(first.Synchronize());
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
  // An empty Plist means removal. The key vanishes from this engine's view at once but leaves the
  // file only with the next Synchronize.
  second.SetValue("Drop", Plist());
  EXPECT_EQ(StringAt(second, "Drop"), "<absent>");
  EXPECT_EQ(second.CopyKeys(), std::vector<std::string>{"Keep"});
  ASSERT_TRUE(second.Synchronize());

  // The first engine goes on answering from what it already holds, even though the file no longer
  // has the key.
  EXPECT_EQ(StringAt(first, "Drop"), "d");  // not yet synchronized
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
  // The count is taken as a baseline rather than compared with a fixed number, so the test does
  // not depend on how many reads the first load needs.
  int readsAfterFirst = DomainFileTestAccess::Counters(reader).reads;
  ASSERT_TRUE(reader.Synchronize());
  ASSERT_TRUE(reader.Synchronize());
  EXPECT_EQ(DomainFileTestAccess::Counters(reader).reads, readsAfterFirst);
  // Synchronizing without pending changes must not write, or each mere reader would alter the
  // file's identity and make the others read it again.
  EXPECT_EQ(DomainFileTestAccess::Counters(reader).writes, 0);

  // Same size, new content: the identity (inode, time) still differs.
  writer.SetValue("V", String("2"));
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(reader.Synchronize());
  EXPECT_EQ(DomainFileTestAccess::Counters(reader).reads, readsAfterFirst + 1);
  EXPECT_EQ(StringAt(reader, "V"), "2");
}

TEST_F(DomainFileTest, SettingTheStoredValueAgainDoesNotRewriteTheFile) {
  DomainFile file(PathOf("com.example.same"));
  file.SetValue("V", Integer(-56));
  ASSERT_TRUE(file.Synchronize());
  file.SetValue("V", Integer(-56));
  ASSERT_TRUE(file.Synchronize());
  // The second SetValue does leave something to synchronize, but it equals what the file holds, so
  // the count stays at the one write of the first Synchronize.
  EXPECT_EQ(DomainFileTestAccess::Counters(file).writes, 1);
  EXPECT_NE(ReadFile(file.path()).find("<integer>-56</integer>"), std::string::npos);
}

TEST_F(DomainFileTest, ReadingAMissingDomainCreatesNothing) {
  DomainFile file(PathOf("com.example.none"));
  EXPECT_EQ(StringAt(file, "X"), "<absent>");
  EXPECT_TRUE(file.Synchronize());
  EXPECT_TRUE(file.CopyKeys().empty());
  // Looks at the topmost folder instead of the file, so it also catches directories created by a
  // mere read or by a Synchronize with nothing to write.
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library"));
}

TEST_F(DomainFileTest, FilesAreUserOnlyAndDirectoriesPrivate) {
  // None of the three folders is made beforehand, so the engine has to create every level itself,
  // and the mode of each is checked below.
  DomainFile file(sandbox.home() + "/Library/Preferences/ByHost/com.example.modes.0123.plist");
  file.SetValue("K", String("v"));
  ASSERT_TRUE(file.Synchronize());
  EXPECT_EQ(ModeOf(sandbox.home() + "/Library"), 0700);
  EXPECT_EQ(ModeOf(sandbox.home() + "/Library/Preferences"), 0700);
  EXPECT_EQ(ModeOf(sandbox.home() + "/Library/Preferences/ByHost"), 0700);
  EXPECT_EQ(ModeOf(file.path()), 0600);
  // No temporary file or lock file is left behind.
  EXPECT_EQ(FilesStartingWith(sandbox.home() + "/Library/Preferences/ByHost", "com.example.modes.0123.plist.").size(),
            0u);
}

TEST_F(DomainFileTest, BinaryFilesAreReadAndRewrittenAsXml) {
  Plist root(plist_new_dict());
  // The dictionary takes ownership of the new string node, so only the root is held in a Plist.
  plist_dict_set_item(root.get(), "Bin", plist_new_string("binary"));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  testing_support::MakeDirectories(Dir(), 0700);
  // The length is passed explicitly because binary data may contain zero bytes, where a C string
  // would end.
  WriteFile(PathOf("com.example.bin"), std::string_view(bytes, length), 0600);
  plist_to_bin_free(bytes);

  DomainFile file(PathOf("com.example.bin"));
  EXPECT_EQ(StringAt(file, "Bin"), "binary");
  file.SetValue("More", String("x"));
  ASSERT_TRUE(file.Synchronize());
  std::string xml = ReadFile(file.path());
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_NE(xml.find("<string>binary</string>"), std::string::npos);
}

struct DamagedCase {
  const char* name;
  // A std::string rather than a C string, so that contents with zero bytes inside reach the file
  // whole.
  std::string contents;
  std::string reason;  // as the diagnostic line gives it
};

// Kept as an array so that sizeof, less one for the closing zero, gives the full length. A
// std::string built from the bare pointer would stop after "comm" and test a merely truncated
// file.
constexpr char kStringWithZeroByte[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>Key</key>\n\t<string>comm\0\0\0.brevock</string>\n</dict>\n</plist>\n";

constexpr char kDoesNotParse[] = "it does not parse as a property list";
// The limit is spelled out in the expected text while the cases below use kMaxNesting, so a change
// of the limit has to be carried over here by hand. The same goes for the size in kTooLarge and
// kMaxPlistBytes.
constexpr char kTooDeep[] = "it nests arrays and dictionaries more than 128 levels deep";
constexpr char kTooLarge[] = "it is larger than 4 MiB";

// A valid list padded with spaces past the size limit.
std::string OversizedList() {
  std::string bytes = testing_support::NestedXmlPlist(2);
  // The spaces go between the XML header and the root element, where they are harmless to a
  // parser. The total is the limit plus the length of the small list, so size alone is the reason
  // for rejection.
  bytes.insert(bytes.find("<plist"), platform::prefs::kMaxPlistBytes, ' ');
  return bytes;
}

class DamagedFileTest : public DomainFileTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFileTest, IsMovedAsideReadableReportedAndTheDomainReadsEmpty) {
  std::string path = PathOf("com.example.damaged");
  testing_support::MakeDirectories(Dir(), 0700);
  WriteFile(path, GetParam().contents, 0600);

  DomainFile file(path);
  // The first read is what finds the damage and moves the file aside; everything checked below
  // follows from it.
  EXPECT_EQ(StringAt(file, "Key"), "<absent>");
  EXPECT_TRUE(file.CopyKeys().empty());
  std::vector<std::string> aside = FilesStartingWith(Dir(), "com.example.damaged.plist.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(Dir() + "/" + aside[0]), GetParam().contents);
  // Only the owner's read and write bits are tested, so that the user can still open and rescue
  // the file; other bits may differ.
  EXPECT_EQ(ModeOf(Dir() + "/" + aside[0]) & 0600, 0600);
  std::vector<DiagnosticLines::Line> lines = diagnostics.Take();
  // One line, although both StringAt and CopyKeys asked the engine: once the file is moved aside,
  // the domain is simply missing and is not reported again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, kPlatformPriorityWarning);
  EXPECT_EQ(lines[0].text,
            "damaged preference file " + path + " moved aside to " + Dir() + "/" + aside[0] + ": " + GetParam().reason);

  // New values go to a fresh file; the damaged one stays as it was.
  file.SetValue("Key", String("new"));
  ASSERT_TRUE(file.Synchronize());
  EXPECT_EQ(ReadFile(Dir() + "/" + aside[0]), GetParam().contents);
  EXPECT_EQ(StringAt(file, "Key"), "new");
  DomainFile fresh(path);
  EXPECT_EQ(StringAt(fresh, "Key"), "new");
  EXPECT_TRUE(diagnostics.Take().empty());
}

// The name field becomes the suffix of the test name, so each must be unique and made of letters
// and digits. The cases at kMaxNesting + 1 belong with
// ListAtTheNestingLimitIsReadAndKeptWhenWritten: together they pin the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"Garbage", "\x01\x02 this is not a property list \xff", kDoesNotParse},
        DamagedCase{"Truncated",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Key</key>\n"
                    "\t<string>va",
                    kDoesNotParse},
        DamagedCase{"RootIsAnArray",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
                    "\t<string>x</string>\n</array>\n</plist>\n",
                    kDoesNotParse},
        DamagedCase{"Empty", "", kDoesNotParse}, DamagedCase{"TruncatedBinary", "bplist00\xd1\x01\x02", kDoesNotParse},
        // Found by fuzzing: libplist aborted the process when asked for a
        // string holding a zero byte.
        DamagedCase{"StringWithZeroByte", std::string(kStringWithZeroByte, sizeof kStringWithZeroByte - 1),
                    kDoesNotParse},
        // Each of these three crashed the daemon at every start.
        DamagedCase{"XmlNested200000Deep", testing_support::NestedXmlPlist(200000), kTooDeep},
        DamagedCase{"BinaryNested35000Deep", testing_support::NestedBinaryPlist(35000), kTooDeep},
        DamagedCase{"BinaryOneLevelPastTheLimit", testing_support::NestedBinaryPlist(kMaxNesting + 1), kTooDeep},
        DamagedCase{"XmlOneLevelPastTheLimit", testing_support::NestedXmlPlist(kMaxNesting + 1), kTooDeep},
        // Was neither read nor moved aside, so no value was ever written.
        DamagedCase{"LargerThanTheLimit", OversizedList(), kTooLarge},
        DamagedCase{"BinaryThatUnfoldsWithoutEnd", testing_support::SharedBinaryPlist(100), kTooLarge},
        DamagedCase{"BinaryThatContainsItself", testing_support::CyclicBinaryPlist(), kDoesNotParse}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DomainFileTest, ListAtTheNestingLimitIsReadAndKeptWhenWritten) {
  std::string path = PathOf("com.example.limit");
  testing_support::MakeDirectories(Dir(), 0700);
  WriteFile(path, testing_support::NestedXmlPlist(kMaxNesting), 0600);

  DomainFile file(path);
  Plist deep = file.CopyValue("Deep");
  ASSERT_NE(deep, nullptr);
  // The root dictionary takes up one level itself: in a file 128 levels deep, the value under
  // "Deep" nests 127.
  EXPECT_EQ(platform::prefs::PlistNesting(deep.get()), kMaxNesting - 1);
  // An unrelated change forces a rewrite of the whole list, so the deep value has to survive being
  // written as well as being read.
  file.SetValue("Other", String("x"));
  ASSERT_TRUE(file.Synchronize());

  DomainFile fresh(path);
  Plist again = fresh.CopyValue("Deep");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(platform::prefs::PlistEqual(again.get(), deep.get()));
  EXPECT_TRUE(FilesStartingWith(Dir(), "com.example.limit.plist.corrupt-").empty());
  EXPECT_TRUE(diagnostics.Take().empty());
}

TEST_F(DomainFileTest, ValueTooDeepForTheFileIsNotStored) {
  DomainFile file(PathOf("com.example.deepvalue"));
  // Under the root dictionary, a value may nest one level less than a file.
  file.SetValue("Fits", NestedArrays(kMaxNesting - 1));
  // With the limit at 128, this value nests 128 levels and the root makes 129. Written out, it
  // would make the whole file count as damaged on the next load and take "Fits" with it. The value
  // is dropped instead, and Synchronize still succeeds.
  file.SetValue("TooDeep", NestedArrays(kMaxNesting));
  ASSERT_TRUE(file.Synchronize());
  DomainFile fresh(file.path());
  EXPECT_EQ(fresh.CopyKeys(), std::vector<std::string>{"Fits"});
  EXPECT_TRUE(FilesStartingWith(Dir(), "com.example.deepvalue.plist.corrupt-").empty());
}

TEST_F(DomainFileTest, SecondDamagedFileDoesNotReplaceTheFirstSetAside) {
  std::string path = PathOf("com.example.twice");
  testing_support::MakeDirectories(Dir(), 0700);
  WriteFile(path, "first garbage", 0600);
  // A temporary engine each time, so the second file is met by an engine with no memory of the
  // first. Synchronize returns true because a damaged file with no pending changes leaves nothing
  // that could fail to be written.
  EXPECT_TRUE(DomainFile(path).Synchronize());
  WriteFile(path, "second garbage", 0600);
  EXPECT_TRUE(DomainFile(path).Synchronize());
  std::vector<std::string> aside = FilesStartingWith(Dir(), "com.example.twice.plist.corrupt-");
  ASSERT_EQ(aside.size(), 2u);
  // Compared as a set, since the directory lists the two names in no fixed order.
  std::set<std::string> contents;
  for (const auto& name : aside) contents.insert(ReadFile(Dir() + "/" + name));
  EXPECT_EQ(contents, (std::set<std::string>{"first garbage", "second garbage"}));
}

TEST_F(DomainFileTest, FailedWriteReportsFalseAndKeepsPendingChanges) {
  // A plain file where the directory belongs blocks every write, even for root.
  testing_support::MakeDirectories(sandbox.home() + "/Library", 0700);
  WriteFile(Dir(), "not a directory", 0600);
  DomainFile file(PathOf("com.example.blocked"));
  file.SetValue("K", String("v"));
  EXPECT_FALSE(file.Synchronize());
  EXPECT_EQ(StringAt(file, "K"), "v");

  // With the obstacle gone, the same engine can create the directory. "K" is not set again, so its
  // arrival in the file shows that the failed Synchronize kept it pending.
  ASSERT_EQ(unlink(Dir().c_str()), 0);
  EXPECT_TRUE(file.Synchronize());
  DomainFile fresh(file.path());
  EXPECT_EQ(StringAt(fresh, "K"), "v");
}

TEST_F(DomainFileTest, TwoThreadsOnOneEngineLoseNoWrite) {
  // ForPath returns a reference, and both threads use that one object. This exercises the engine's
  // own locking between SetValue and Synchronize, while the next test covers separate engines in
  // separate processes.
  DomainFile& shared = DomainFile::ForPath(PathOf("com.example.threads"));
  constexpr int kRounds = 100;
  auto writer = [&](const char* prefix) {
    for (int i = 0; i < kRounds; ++i) {
      shared.SetValue(std::string(prefix) + std::to_string(i), Integer(i));
      EXPECT_TRUE(shared.Synchronize());
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  DomainFile fresh(shared.path());
  // The keys are a0 to a99 and b0 to b99, so 200 must be present; any smaller number means a lost
  // write.
  EXPECT_EQ(fresh.CopyKeys().size(), 2u * kRounds);
}

TEST_F(DomainFileTest, TwoProcessesWritingAtOnceLoseNoWrite) {
  constexpr int kRounds = 200;
  std::string path = PathOf("com.example.processes");
  auto writeKeys = [&](const char* prefix) {
    // Created inside the lambda, hence after the fork: each process has its own engine, and the
    // two meet only through the file.
    DomainFile file(path);
    for (int i = 0; i < kRounds; ++i) {
      file.SetValue(std::string(prefix) + std::to_string(i), Integer(i));
      if (!file.Synchronize()) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers, so the child neither tears down the fixture nor
  // goes on running tests. A failed expectation in the child would not reach the parent, so the
  // result travels in the exit status.
  if (child == 0) _exit(writeKeys("child") ? 0 : 1);
  EXPECT_TRUE(writeKeys("parent"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  DomainFile fresh(path);
  std::vector<std::string> keys = fresh.CopyKeys();
  EXPECT_EQ(keys.size(), 2u * kRounds);
  // The count above already covers every key; this samples indices 0, 37, 74, 111, 148 and 185
  // from both writers to show that the keys are the expected ones.
  for (int i = 0; i < kRounds; i += 37) {
    EXPECT_NE(fresh.CopyValue("parent" + std::to_string(i)), nullptr) << i;
    EXPECT_NE(fresh.CopyValue("child" + std::to_string(i)), nullptr) << i;
  }
}

// The domain file as a symbolic link into a folder the user keeps elsewhere,
// as dotfile managers make it: absolute, or relative to the link's folder.
class LinkedDomainTest : public DomainFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    testing_support::MakeDirectories(Dir(), 0700);
    testing_support::MakeDirectories(Dotfiles(), 0755);
  }
  std::string Dotfiles() const { return sandbox.base() + "/dotfiles"; }
  std::string Target() const { return Dotfiles() + "/com.example.linked.plist"; }
  std::string Link() const { return PathOf("com.example.linked"); }
  void MakeLink() {
    // A relative link is resolved from the folder that holds it: three steps up from
    // home/Library/Preferences lead to the folder containing home. This relies on home lying
    // directly under sandbox.base().
    std::string to = GetParam() ? Target() : "../../../dotfiles/com.example.linked.plist";
    ASSERT_EQ(symlink(to.c_str(), Link().c_str()), 0);
  }
  std::string LinkText(const std::string& path) const {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
  }
  // Every name in the two folders but the domain's own.
  std::vector<std::string> StrayFiles() const {
    // Anything extra counts, be it a temporary file, a lock file or a copy set aside, and in
    // either folder, since a write through the link could leave something at both ends.
    std::vector<std::string> stray;
    for (const std::string& folder : {Dir(), Dotfiles()}) {
      for (const auto& name : FilesStartingWith(folder, "")) {
        if (name != "com.example.linked.plist") stray.push_back(folder + "/" + name);
      }
    }
    return stray;
  }
};

TEST_P(LinkedDomainTest, WriteLandsInTheTargetAndTheLinkStaysALink) {
  WriteFile(Target(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Kept</key>\n\t<string>from the target</string>\n</dict>\n</plist>\n",
            0644);
  MakeLink();
  // Read before the engine touches anything, so the later comparison shows that the link was
  // neither replaced nor rewritten in another form, such as relative turned into absolute.
  const std::string linkText = LinkText(Link());

  DomainFile file(Link());
  EXPECT_EQ(StringAt(file, "Kept"), "from the target");
  file.SetValue("Added", String("through the link"));
  ASSERT_TRUE(file.Synchronize());

  EXPECT_TRUE(IsLink(Link()));
  EXPECT_EQ(LinkText(Link()), linkText);
  // An existing target keeps the mode the user gave it; 0600 is only for files the engine creates,
  // as the next test shows.
  EXPECT_EQ(ModeOf(Target()), 0644);
  // Opened by its own path, so the values are proved to be in the target whatever happens to the
  // link.
  DomainFile target(Target());
  EXPECT_EQ(StringAt(target, "Kept"), "from the target");
  EXPECT_EQ(StringAt(target, "Added"), "through the link");
  EXPECT_TRUE(StrayFiles().empty());
  // The file just written is the one seen: the next synchronization does
  // not read it again.
  int reads = DomainFileTestAccess::Counters(file).reads;
  ASSERT_TRUE(file.Synchronize());
  EXPECT_EQ(DomainFileTestAccess::Counters(file).reads, reads);
  EXPECT_TRUE(diagnostics.Take().empty());
}

TEST_P(LinkedDomainTest, LinkToAFileNotYetMadeCreatesItPrivate) {
  MakeLink();
  DomainFile file(Link());
  // A link whose target is missing reads as an empty domain, not as damage, and reading it leaves
  // the link in place for the write below.
  EXPECT_EQ(StringAt(file, "Added"), "<absent>");
  file.SetValue("Added", String("new"));
  ASSERT_TRUE(file.Synchronize());
  EXPECT_TRUE(IsLink(Link()));
  EXPECT_EQ(ModeOf(Target()), 0600);
  DomainFile target(Target());
  EXPECT_EQ(StringAt(target, "Added"), "new");
  EXPECT_TRUE(StrayFiles().empty());
}

// The link, not its target, is moved aside: the target may live anywhere and
// is neither renamed nor changed, and the link is kept under the new name.
TEST_P(LinkedDomainTest, LinkToADamagedFileIsMovedAsideLeavingTheTargetAsItIs) {
  WriteFile(Target(), "not a property list", 0644);
  MakeLink();
  const std::string linkText = LinkText(Link());

  DomainFile file(Link());
  EXPECT_TRUE(file.CopyKeys().empty());
  EXPECT_EQ(ReadFile(Target()), "not a property list");
  EXPECT_EQ(ModeOf(Target()), 0644);
  std::vector<std::string> aside = FilesStartingWith(Dir(), "com.example.linked.plist.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(IsLink(Dir() + "/" + aside[0]));
  EXPECT_EQ(LinkText(Dir() + "/" + aside[0]), linkText);
  std::vector<DiagnosticLines::Line> lines = diagnostics.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Contains(lines[0].text, "damaged preference file " + Link() + " (a link to "));
  // The message is checked in two parts that leave out the start of the target's path, so the same
  // test fits the absolute and the relative link.
  EXPECT_TRUE(Contains(lines[0].text, "dotfiles/com.example.linked.plist, which is left as it is) moved aside to " +
                                          Dir() + "/" + aside[0] + ": " + kDoesNotParse))
      << lines[0].text;

  file.SetValue("Key", String("new"));
  ASSERT_TRUE(file.Synchronize());
  // With the link moved aside, its old name is free and the write creates an ordinary private file
  // there instead of reaching the target.
  EXPECT_FALSE(IsLink(Link()));
  EXPECT_EQ(ModeOf(Link()), 0600);
  EXPECT_EQ(ReadFile(Target()), "not a property list");
  EXPECT_EQ(ModeOf(Target()), 0644);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedDomainTest, ::testing::Bool(),
                         [](const auto& testInfo) { return testInfo.param ? "Absolute" : "Relative"; });

TEST_F(DomainFileTest, ReadsAndWritesLeaveNoLockFileAmongThePreferences) {
  const std::string anyHost = PathOf("com.example.locks");
  const std::string byHost = Dir() + "/ByHost/com.example.locks.0123.plist";
  // Each path gets a writer and then a separate reader, so a lock file left by either reading or
  // writing would show up in the exact list of names below.
  for (const std::string& path : {anyHost, byHost}) {
    DomainFile writer(path);
    writer.SetValue("K", String("v"));
    ASSERT_TRUE(writer.Synchronize());
    DomainFile reader(path);
    EXPECT_EQ(StringAt(reader, "K"), "v");
    ASSERT_TRUE(reader.Synchronize());
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir())) names.insert(entry.path().string());
  EXPECT_EQ(names, (std::set<std::string>{anyHost, Dir() + "/ByHost", byHost}));
}

// The daemon writes its status at every request: a domain that cannot be
// written must say so once, not once per request, and again only after it
// has been written meanwhile.
TEST_F(DomainFileTest, UnwritableDomainIsReportedOncePerRunOfFailures) {
  DomainFile file(PathOf("com.example.full"));
  // The ending is the system's text for ENOSPC, so the injected failure has to pass through the
  // same error reporting as a full disk.
  const std::string line = "cannot write preference file " + file.path() + ": No space left on device";
  PlatformSetCallFails("PreferencesWrite", true);
  for (int request = 0; request < 5; ++request) {
    file.SetValue("Request", Integer(request));
    EXPECT_FALSE(file.Synchronize());
  }
  std::vector<DiagnosticLines::Line> lines = diagnostics.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, kPlatformPriorityError);
  EXPECT_EQ(lines[0].text, line);
  EXPECT_FALSE(FileExists(file.path()));
  EXPECT_TRUE(FilesStartingWith(Dir(), "com.example.full.plist.tmp-").empty());

  PlatformSetCallFails("PreferencesWrite", false);
  ASSERT_TRUE(file.Synchronize());
  // The five failed requests set the same key to 0 through 4. Only the last value is still
  // pending, and it is written without being set again.
  EXPECT_TRUE(Contains(ReadFile(file.path()), "<integer>4</integer>"));
  EXPECT_TRUE(diagnostics.Take().empty());

  // The successful write above ended the first run of failures, so this one must be reported anew.
  // The second failing Synchronize belongs to the same run and adds no line.
  PlatformSetCallFails("PreferencesWrite", true);
  file.SetValue("Request", Integer(5));
  EXPECT_FALSE(file.Synchronize());
  EXPECT_FALSE(file.Synchronize());
  lines = diagnostics.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, line);
}

TEST_F(DomainFileTest, DomainWhoseFolderIsAFileIsReportedWithTheReason) {
  testing_support::MakeDirectories(sandbox.home() + "/Library", 0700);
  WriteFile(Dir(), "not a directory", 0600);
  DomainFile file(PathOf("com.example.blocked"));
  file.SetValue("K", String("v"));
  // The reason must be the one from the failed step on the folder, and the second attempt still
  // returns false but stays silent.
  EXPECT_FALSE(file.Synchronize());
  EXPECT_FALSE(file.Synchronize());
  std::vector<DiagnosticLines::Line> lines = diagnostics.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "cannot write preference file " + file.path() + ": Not a directory");
}

TEST_F(DomainFileTest, NormalReadsAndWritesReportNothing) {
  DomainFile first(PathOf("com.example.quiet"));
  DomainFile second(first.path());
  for (int i = 0; i < 3; ++i) {
    first.SetValue("A", Integer(i));
    ASSERT_TRUE(first.Synchronize());
    // Each engine finds the file changed by the other on nearly every turn, so the merge path runs
    // repeatedly and must stay silent too.
    second.SetValue("B", Integer(i));
    ASSERT_TRUE(second.Synchronize());
  }
  DomainFile missing(PathOf("com.example.none"));
  EXPECT_EQ(StringAt(missing, "X"), "<absent>");
  EXPECT_TRUE(diagnostics.Take().empty());
}

}  // namespace
