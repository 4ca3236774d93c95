// Which domains have a file, domains named by path, the state of a domain's
// file as the preferences tool asks for it, and the report of a damaged file
// moved aside.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <platform/Diagnostics.h>

#include <string>
#include <vector>

#include "Sandbox.h"
#include "cf/Strings.h"

using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::MakeDirectories;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// These tests put preference files into a sandbox home, partly through the CFPreferences calls and
// partly by writing them directly. They then ask which domains exist, which file a domain names,
// and what state that file is in. Store sets a value and synchronizes it to disk, List turns the
// application list into plain strings, and Preferences gives the folder in which files are planted
// by hand. Planting has to come before the call under test, since the answers are compared with
// what lies on disk. The last test also collects diagnostic messages, to follow a damaged file to
// its new name.
constexpr const char* kValidFile =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>K</key><string>v</string></dict></plist>";

// Copies the text out, so the result stays valid after the array is released. The elements are
// borrowed from the array and are not released here. Order is kept, so callers can check it.
std::vector<std::string> Names(CFArrayRef list) {
  std::vector<std::string> names;
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    names.push_back(platform::Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i))));
  }
  return names;
}

class DomainsTest : public ::testing::Test {
 protected:
  std::string Preferences() const { return sandbox.home() + "/Library/Preferences"; }

  // A failed assertion here leaves only this helper; the test is marked as failed but runs on.
  void Store(CFStringRef domain, CFStringRef host) {
    CFPreferencesSetValue(CFSTR("K"), CFSTR("v"), domain, kCFPreferencesCurrentUser, host);
    ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, host));
  }

  std::vector<std::string> List(CFStringRef host) {
    CFArrayRef list = CFPreferencesCopyApplicationList(kCFPreferencesCurrentUser, host);
    // A null list becomes one odd entry, so a refused scope cannot pass for an empty listing.
    if (list == nullptr) return {"<null>"};
    std::vector<std::string> names = Names(list);
    CFRelease(list);
    return names;
  }

  Sandbox sandbox;
  LeakCheck leaks;
};

TEST_F(DomainsTest, ApplicationListNamesEachDomainWithAFileOfTheScope) {
  // With nothing stored yet the list must be an empty array; null is the answer for a refused
  // scope, as the end of this test checks.
  EXPECT_EQ(List(kCFPreferencesAnyHost), std::vector<std::string>{});
  // Stored as b, a, .GlobalPreferences but expected as .GlobalPreferences, a, b: the listing is
  // sorted, not in the order of storing.
  Store(CFSTR("com.example.b"), kCFPreferencesAnyHost);
  Store(CFSTR("com.example.a"), kCFPreferencesAnyHost);
  Store(CFSTR(".GlobalPreferences"), kCFPreferencesAnyHost);
  Store(CFSTR("com.example.here"), kCFPreferencesCurrentHost);
  // What else lies in the folders is no domain: the store's own files, a
  // folder, another host's file.
  for (const char* stray :
       {"/x.plist.lock", "/x.plist.tmp-abc123", "/x.plist.corrupt-20240101T000000Z", "/notes.txt", "/..plist"}) {
    // The last stray, "..plist", would leave the domain name "." once ".plist" is cut off.
    WriteFile(Preferences() + stray, "x", 0600);
  }
  MakeDirectories(Preferences() + "/folder.plist", 0700);
  // The contents are valid, so only the host id in the name can keep this file out. The expected
  // list relies on that id not being this machine's.
  WriteFile(Preferences() + "/ByHost/com.example.there.0123456789abcdef0123456789abcdef.plist", kValidFile, 0600);

  EXPECT_EQ(List(kCFPreferencesAnyHost),
            (std::vector<std::string>{".GlobalPreferences", "com.example.a", "com.example.b"}));
  EXPECT_EQ(List(kCFPreferencesCurrentHost), std::vector<std::string>{"com.example.here"});
  EXPECT_EQ(CFPreferencesCopyApplicationList(kCFPreferencesAnyUser, kCFPreferencesAnyHost), nullptr);
  EXPECT_EQ(CFPreferencesCopyApplicationList(kCFPreferencesCurrentUser, CFSTR("otherhost")), nullptr);
}

TEST_F(DomainsTest, DomainNamedByAbsolutePathIsThatFileUnderTheSystemRoot) {
  CFStringRef domain = CFSTR("/Library/Preferences/com.example.system");
  Store(domain, kCFPreferencesAnyHost);
  // The domain is given without a suffix; ".plist" is added to form the file name, and HostPath
  // maps it below the sandbox.
  std::string file = sandbox.HostPath("/Library/Preferences/com.example.system.plist");
  EXPECT_NE(ReadFile(file).find("<key>K</key>"), std::string::npos);
  CFStringRef path = nullptr;
  // Starts with a state other than the expected one, so a call that returns true without storing a
  // state is noticed.
  PlatformPreferencesFileState state = kPlatformPreferencesFileMissing;
  ASSERT_TRUE(PlatformPreferencesGetFileState(domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost, &path, &state));
  EXPECT_EQ(platform::Utf8(path), file);
  EXPECT_EQ(state, kPlatformPreferencesFileReadable);
  CFRelease(path);
  // A path names no file for one host, nor does a path that ends in a folder.
  for (CFStringRef refused : {CFSTR("/Library/Preferences/"), CFSTR("/Library/.."), CFSTR("/")}) {
    EXPECT_FALSE(
        PlatformPreferencesGetFileState(refused, kCFPreferencesCurrentUser, kCFPreferencesAnyHost, nullptr, nullptr));
  }
  // The same domain was accepted above for any host, so the host alone causes this refusal.
  EXPECT_FALSE(
      PlatformPreferencesGetFileState(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost, nullptr, nullptr));
}

TEST_F(DomainsTest, FileStateIsToldWithoutMovingOrCreatingAnything) {
  MakeDirectories(Preferences(), 0700);
  WriteFile(Preferences() + "/com.example.good.plist", kValidFile, 0600);
  WriteFile(Preferences() + "/com.example.damaged.plist", "not a property list", 0600);
  // Well-formed XML with an array at its root: it counts as damaged because a domain's file must
  // hold a dictionary.
  WriteFile(Preferences() + "/com.example.array.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", 0600);
  MakeDirectories(Preferences() + "/com.example.folder.plist", 0700);
  struct Case {
    CFStringRef domain;
    PlatformPreferencesFileState state;
    const char* file;
  } cases[] = {
      {CFSTR("com.example.none"), kPlatformPreferencesFileMissing, "com.example.none.plist"},
      {CFSTR("com.example.good"), kPlatformPreferencesFileReadable, "com.example.good.plist"},
      {CFSTR("com.example.damaged"), kPlatformPreferencesFileDamaged, "com.example.damaged.plist"},
      {CFSTR("com.example.array"), kPlatformPreferencesFileDamaged, "com.example.array.plist"},
      {CFSTR("com.example.folder"), kPlatformPreferencesFileUnreadable, "com.example.folder.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CFStringRef path = nullptr;
    PlatformPreferencesFileState state = kPlatformPreferencesFileReadable;
    ASSERT_TRUE(
        PlatformPreferencesGetFileState(c.domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost, &path, &state));
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(platform::Utf8(path), Preferences() + "/" + c.file);
    CFRelease(path);
  }
  // Checked after all the queries: the damaged bytes are still under their old name, and asking
  // created neither the missing file nor a lock file.
  EXPECT_EQ(ReadFile(Preferences() + "/com.example.damaged.plist"), "not a property list");
  EXPECT_FALSE(FileExists(Preferences() + "/com.example.none.plist"));
  EXPECT_FALSE(FileExists(Preferences() + "/com.example.damaged.plist.lock"));

  // A refused domain stores nothing in the outputs.
  CFStringRef path = CFSTR("untouched");
  PlatformPreferencesFileState state = kPlatformPreferencesFileDamaged;
  EXPECT_FALSE(
      PlatformPreferencesGetFileState(CFSTR("../up"), kCFPreferencesCurrentUser, kCFPreferencesAnyHost, &path, &state));
  EXPECT_TRUE(CFEqual(path, CFSTR("untouched")));
  EXPECT_EQ(state, kPlatformPreferencesFileDamaged);
}

TEST_F(DomainsTest, MovingADamagedFileAsideIsReportedWithItsNewName) {
  std::vector<std::string> messages;
  // The lambda captures nothing, so it converts to a plain function pointer; the vector reaches it
  // through the context argument.
  PlatformSetDiagnosticHandler(
      [](int, const char* message, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(message);
      },
      &messages);
  MakeDirectories(Preferences(), 0700);
  std::string file = Preferences() + "/com.example.broken.plist";
  WriteFile(file, "garbage", 0600);
  CFPreferencesSetAppValue(CFSTR("K"), CFSTR("v"), CFSTR("com.example.broken"));
  EXPECT_TRUE(CFPreferencesAppSynchronize(CFSTR("com.example.broken")));
  // The handler goes before the first ASSERT, which may return early and would leave it pointing
  // at a vector that no longer exists.
  PlatformSetDiagnosticHandler(nullptr, nullptr);

  ASSERT_EQ(messages.size(), 1u);
  const std::string aside = file + ".corrupt-";
  size_t at = messages[0].find(aside);
  ASSERT_NE(at, std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("moved aside"), std::string::npos) << messages[0];
  std::string target = messages[0].substr(at, messages[0].find_first_of(" :", at) - at);
  EXPECT_EQ(ReadFile(target), "garbage");
}

}  // namespace
