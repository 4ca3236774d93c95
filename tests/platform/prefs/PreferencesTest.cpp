// The CFPreferences calls with real files in a sandbox home: round trips of
// every value type, scopes, refusals, other processes, damaged files.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Process.h"
#include "Sandbox.h"
#include "base/CFRef.h"
#include "prefs/CFPlist.h"
#include "prefs/DomainFile.h"

using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

using platform::CFRef;

namespace {

// These tests set values through the CFPreferences calls and check them from two sides: through
// the same calls, which also see values not yet written, and through a new DomainFile that reads
// the disk. A set value reaches the file when its domain is synchronized, so most tests set,
// synchronize and then read back. The small builders for numbers, arrays and dictionaries return
// objects that the caller owns, usually through CFRef. Two tests fork, so that a second process
// works on the same file.
CFNumberRef Int(CFNumberType type, int64_t value) {
  // CFNumberCreate reads the value in the width the type names.
  int8_t v8 = static_cast<int8_t>(value);
  int16_t v16 = static_cast<int16_t>(value);
  int32_t v32 = static_cast<int32_t>(value);
  switch (type) {
    case kCFNumberSInt8Type:
      return CFNumberCreate(nullptr, type, &v8);
    case kCFNumberSInt16Type:
      return CFNumberCreate(nullptr, type, &v16);
    case kCFNumberSInt32Type:
      return CFNumberCreate(nullptr, type, &v32);
    // Other types end up here and are made as 64-bit integers, whatever type was passed.
    default:
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
  }
}

CFNumberRef Real(double value) { return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value); }

// The standard callbacks make the array retain its items, so a caller may release its own
// references once the array exists. An empty list gives an array of count zero.
CFArrayRef Array(std::initializer_list<CFTypeRef> values) {
  std::vector<const void*> items(values.begin(), values.end());
  return CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
}

// Keys and values are collected in step, so equal indexes belong together. Keys may be of any CF
// type, which lets a test build a dictionary that no property list can hold.
CFDictionaryRef Dictionary(std::initializer_list<std::pair<CFTypeRef, CFTypeRef>> entries) {
  std::vector<const void*> keys, values;
  for (const auto& [key, value] : entries) {
    keys.push_back(key);
    values.push_back(value);
  }
  return CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                            &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Null and non-strings become marker texts, so a failed comparison prints something readable. The
// reference is only borrowed: callers also pass elements that belong to an array.
std::string Text(CFTypeRef string) {
  return string == nullptr ? "<null>" : platform::prefs::Utf8String(string).value_or("<not a string>");
}

class PreferencesTest : public ::testing::Test {
 protected:
  std::string AnyHostFile(const std::string& domain) const {
    return sandbox.home() + "/Library/Preferences/" + domain + ".plist";
  }
  // The one per-host file of the domain (the host id is this machine's).
  std::string CurrentHostFile(const std::string& domain) const {
    std::string dir = sandbox.home() + "/Library/Preferences/ByHost";
    // The folder is missing until something is stored for this host, and directory_iterator would
    // throw on a missing folder.
    if (!std::filesystem::exists(dir)) return "";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      // The dot after the domain keeps "com.example.hosts" from matching
      // "com.example.hostsX.ID.plist". The 6 is the length of ".plist"; the size test comes first
      // because the subtraction would wrap around for a shorter name. Lock files end differently
      // and are passed over.
      if (name.rfind(domain + ".", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == ".plist") {
        return entry.path().string();
      }
    }
    return "";
  }
  // What another process would read from the file now.
  CFTypeRef CopyFromDisk(const std::string& path, const char* key) {
    // A new object is opened for each read, so values still pending or cached behind the
    // CFPreferences calls cannot show up here.
    platform::prefs::DomainFile fresh(path);
    platform::prefs::Plist value = fresh.CopyValue(key);
    // A missing key gives null; anything else is a new CF object that the caller must release.
    return value == nullptr ? nullptr : platform::prefs::CFFromPlist(value.get());
  }

  // Members are destroyed in reverse order, so the leak check ends while the sandbox still exists.
  Sandbox sandbox;
  LeakCheck leaks;
};

struct TypeCase {
  const char* name;
  // Called inside the test body, after the fixture's leak check has been built, and returns an
  // owned object. That is why the boolean cases retain the shared constants.
  std::function<CFTypeRef()> make;
  const char* xmlFragment;  // how the value appears in the written file
};

class RoundTripTest : public PreferencesTest, public ::testing::WithParamInterface<TypeCase> {};

// The value is compared before synchronizing, when it is only pending, and again from the file.
// Comparing the raw text as well pins the written form, which a reader and writer sharing the same
// mistake would not reveal.
TEST_P(RoundTripTest, ValueIsSeenAtOnceAndStoredInTheFile) {
  CFStringRef domain = CFSTR("com.example.types");
  CFRef<CFTypeRef> value(GetParam().make());
  ASSERT_NE(value.get(), nullptr);
  CFPreferencesSetValue(CFSTR("Value"), value.get(), domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  {
    CFRef<CFTypeRef> seen(
        CFPreferencesCopyValue(CFSTR("Value"), domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    EXPECT_TRUE(CFEqual(seen.get(), value.get()));
  }
  ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
  std::string path = AnyHostFile("com.example.types");
  CFRef<CFTypeRef> stored(CopyFromDisk(path, "Value"));
  EXPECT_TRUE(CFEqual(stored.get(), value.get()));
  EXPECT_NE(ReadFile(path).find(GetParam().xmlFragment), std::string::npos) << ReadFile(path);

  // Two outside programs must accept the file too: xmllint checks that it is well-formed XML, and
  // plistutil reads it as a property list and converts it to binary.
  EXPECT_EQ(testing_support::Run("/usr/bin/xmllint", {"--noout", path}).status, 0);
  EXPECT_EQ(
      testing_support::Run("/usr/bin/plistutil", {"-i", path, "-o", sandbox.base() + "/out.bin", "-f", "bin"}).status,
      0);
}

// CFDate counts seconds from 2001-01-01 UTC. 725857445 is 8401 days and 11045 seconds, giving
// 2024-01-02 at 03:04:05. -3187296000 is 36890 days back, to 1900-01-01, and 3187209600 is 36889
// days ahead, to 2102-01-01; the spans differ by a day because 2000 was a leap year and 2100 is
// not. Both lie outside the range of a signed 32-bit Unix time. Each case's name becomes part of
// its test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Types, RoundTripTest,
    ::testing::Values(
        TypeCase{"String",
                 [] { return CFStringCreateWithCString(nullptr, "caf\xc3\xa9 & <tag>", kCFStringEncodingUTF8); },
                 "<string>caf\xc3\xa9 &amp; &lt;tag&gt;</string>"},
        TypeCase{"SInt8Negative", [] { return Int(kCFNumberSInt8Type, -56); }, "<integer>-56</integer>"},
        TypeCase{"SInt16", [] { return Int(kCFNumberSInt16Type, 1234); }, "<integer>1234</integer>"},
        TypeCase{"SInt32", [] { return Int(kCFNumberSInt32Type, -2147483647 - 1); }, "<integer>-2147483648</integer>"},
        TypeCase{"SInt64", [] { return Int(kCFNumberSInt64Type, 1LL << 40); }, "<integer>1099511627776</integer>"},
        TypeCase{"Real", [] { return Real(2.5); }, "<real>2.5"},
        TypeCase{"True", [] { return CFRetain(kCFBooleanTrue); }, "<true/>"},
        TypeCase{"False", [] { return CFRetain(kCFBooleanFalse); }, "<false/>"},
        TypeCase{"Data",
                 [] {
                   // Holds a zero byte and a byte that is not valid UTF-8, so the data cannot pass
                   // through as text. The fragment matches only the tag; the bytes themselves are
                   // compared by CFEqual.
                   const UInt8 bytes[] = {0, 1, 2, 0xff};
                   return CFDataCreate(nullptr, bytes, 4);
                 },
                 "<data>"},
        TypeCase{"EmptyData", [] { return CFDataCreate(nullptr, nullptr, 0); }, "<data>"},
        TypeCase{"EmptyArray", [] { return Array({}); }, "<array"},
        TypeCase{"MinusOne", [] { return Int(kCFNumberSInt64Type, -1); }, "<integer>-1</integer>"},
        TypeCase{"UnsignedMax",
                 [] {
                   // Has the same 64 bits as the MinusOne case. A writer that lost the signedness
                   // would store one of the two with the other's text.
                   const UInt64 max = UINT64_MAX;
                   return CFNumberCreate(nullptr, kPlatformNumberUInt64Type, &max);
                 },
                 "<integer>18446744073709551615</integer>"},
        TypeCase{"Date", [] { return CFDateCreate(nullptr, 725857445.0); }, "<date>2024-01-02T03:04:05Z</date>"},
        TypeCase{"DateBefore1901", [] { return CFDateCreate(nullptr, -3187296000.0); },
                 "<date>1900-01-01T00:00:00Z</date>"},
        TypeCase{"DateAfter2100", [] { return CFDateCreate(nullptr, 3187209600.0); },
                 "<date>2102-01-01T00:00:00Z</date>"},
        TypeCase{
            "NestedCollections",
            [] {
              // Both holders release their objects on return; the dictionary and the array have
              // retained them by then.
              CFRef<CFTypeRef> number(Int(kCFNumberSInt16Type, 3));
              CFRef<CFTypeRef> inner(Dictionary({{CFSTR("OpName"), CFSTR("Scan")}, {CFSTR("Type"), number.get()}}));
              return Array({inner.get(), CFSTR("two"), kCFBooleanTrue});
            },
            "<key>OpName</key>"},
        TypeCase{"Dictionary",
                 [] {
                   return Dictionary({{CFSTR("a"), CFSTR("b")}});
                 },
                 "<key>a</key>"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(PreferencesTest, NullRemovesTheKeyAtOnceAndFromTheFile) {
  CFStringRef domain = CFSTR("com.example.remove");
  CFPreferencesSetAppValue(CFSTR("Gone"), CFSTR("x"), domain);
  CFPreferencesSetAppValue(CFSTR("Stays"), CFSTR("y"), domain);
  // Both keys must be in the file first, so that the removal has a stored value to hide and then
  // to delete.
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  CFPreferencesSetAppValue(CFSTR("Gone"), nullptr, domain);
  // Not synchronized yet: the pending removal must already hide the value that is still in the
  // file.
  EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("Gone"), domain), nullptr);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  EXPECT_EQ(CopyFromDisk(AnyHostFile("com.example.remove"), "Gone"), nullptr);
  CFRef<CFTypeRef> stays(CopyFromDisk(AnyHostFile("com.example.remove"), "Stays"));
  EXPECT_EQ(Text(stays.get()), "y");
}

TEST_F(PreferencesTest, CurrentHostAndAnyHostAreDifferentFiles) {
  CFStringRef domain = CFSTR("com.example.hosts");
  CFPreferencesSetValue(CFSTR("K"), CFSTR("any"), domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  CFPreferencesSetValue(CFSTR("K"), CFSTR("this"), domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  // Each scope is synchronized by itself, as each has its own file.
  ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
  ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));

  std::string byHost = CurrentHostFile("com.example.hosts");
  ASSERT_FALSE(byHost.empty());
  // The 18 is the length of "com.example.hosts." and the 6 below that of ".plist". From
  // ".../com.example.hosts.ID.plist" this leaves "ID.plist" and then "ID".
  std::string hostId = byHost.substr(byHost.rfind("com.example.hosts.") + 18);
  hostId.resize(hostId.size() - 6);
  EXPECT_FALSE(hostId.empty());
  EXPECT_EQ(hostId.find('/'), std::string::npos);
  CFRef<CFTypeRef> any(CopyFromDisk(AnyHostFile("com.example.hosts"), "K"));
  CFRef<CFTypeRef> here(CopyFromDisk(byHost, "K"));
  EXPECT_EQ(Text(any.get()), "any");
  EXPECT_EQ(Text(here.get()), "this");
  // The App calls are the current user on any host.
  CFRef<CFTypeRef> app(CFPreferencesCopyAppValue(CFSTR("K"), domain));
  EXPECT_EQ(Text(app.get()), "any");
}

TEST_F(PreferencesTest, KeyListShowsStoredAndPendingKeys) {
  CFStringRef domain = CFSTR("com.example.keys");
  // An accepted domain without a file gives an empty array, whereas a refused one gives null.
  CFRef<CFTypeRef> empty(CFPreferencesCopyKeyList(domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(empty.get())), 0);
  CFPreferencesSetAppValue(CFSTR("B"), CFSTR("1"), domain);
  ASSERT_TRUE(CFPreferencesAppSynchronize(domain));
  // A stays pending while B is already in the file. The list must merge both and put A first,
  // although it was set last.
  CFPreferencesSetAppValue(CFSTR("A"), CFSTR("2"), domain);
  CFRef<CFTypeRef> keys(CFPreferencesCopyKeyList(domain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
  ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(keys.get())), 2);
  EXPECT_EQ(Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(keys.get()), 0)), "A");
  EXPECT_EQ(Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(keys.get()), 1)), "B");
}

TEST_F(PreferencesTest, CurrentApplicationIsNamedAfterTheExecutable) {
  CFPreferencesSetAppValue(CFSTR("K"), CFSTR("mine"), kCFPreferencesCurrentApplication);
  ASSERT_TRUE(CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication));
  // glibc sets this name to the last path component of argv[0]. The App calls use the any-host
  // scope, so the file is looked for there.
  CFRef<CFTypeRef> stored(CopyFromDisk(AnyHostFile(program_invocation_short_name), "K"));
  EXPECT_EQ(Text(stored.get()), "mine");
}

TEST_F(PreferencesTest, RefusedScopesAndDomainsStoreNothingAndReadNull) {
  CFStringRef good = CFSTR("com.example.good");
  // Each case changes what is needed for a refusal and leaves the rest acceptable. The absolute
  // path is paired with the current host, because for any host an absolute path does name a file.
  struct Case {
    const char* what;
    CFStringRef domain, user, host;
  } cases[] = {
      {"any user", good, kCFPreferencesAnyUser, kCFPreferencesAnyHost},
      {"a named user", good, CFSTR("someone"), kCFPreferencesAnyHost},
      {"null user", good, nullptr, kCFPreferencesAnyHost},
      {"a named host", good, kCFPreferencesCurrentUser, CFSTR("otherhost")},
      {"null host", good, kCFPreferencesCurrentUser, nullptr},
      {"null domain", nullptr, kCFPreferencesCurrentUser, kCFPreferencesAnyHost},
      {"empty domain", CFSTR(""), kCFPreferencesCurrentUser, kCFPreferencesAnyHost},
      {"dot", CFSTR("."), kCFPreferencesCurrentUser, kCFPreferencesAnyHost},
      {"dot dot", CFSTR(".."), kCFPreferencesCurrentUser, kCFPreferencesAnyHost},
      {"slash", CFSTR("com/example"), kCFPreferencesCurrentUser, kCFPreferencesAnyHost},
      {"climbing", CFSTR("../../escaped"), kCFPreferencesCurrentUser, kCFPreferencesAnyHost},
      {"absolute", CFSTR("/tmp/escaped"), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Setting returns nothing, so a refusal shows only in the calls that follow: a null value, a
    // failed synchronize and a null key list.
    CFPreferencesSetValue(CFSTR("K"), CFSTR("v"), c.domain, c.user, c.host);
    EXPECT_EQ(CFPreferencesCopyValue(CFSTR("K"), c.domain, c.user, c.host), nullptr);
    EXPECT_FALSE(CFPreferencesSynchronize(c.domain, c.user, c.host));
    EXPECT_EQ(CFPreferencesCopyKeyList(c.domain, c.user, c.host), nullptr);
  }
  // Nothing at all was written anywhere in the sandbox.
  EXPECT_FALSE(FileExists(sandbox.home() + "/Library"));
  EXPECT_FALSE(FileExists(sandbox.base() + "/escaped"));
  EXPECT_FALSE(FileExists(sandbox.base() + "/escaped.plist"));
  // A refused scope leaves the good domain untouched.
  EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("K"), good), nullptr);
}

TEST_F(PreferencesTest, ValuesThatAreNotPropertyListsAreNotStored) {
  CFStringRef domain = CFSTR("com.example.unsupported");
  CFRef<CFTypeRef> url(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp/x"), kCFURLPOSIXPathStyle, false));
  CFRef<CFTypeRef> number(Int(kCFNumberSInt32Type, 1));
  // A valid CF dictionary, but property lists allow only strings as keys.
  CFRef<CFTypeRef> numberKeyed(Dictionary({{number.get(), CFSTR("v")}}));
  // One unsupported element must refuse the whole array; "ok" may not be stored on its own.
  CFRef<CFTypeRef> arrayWithUrl(Array({CFSTR("ok"), url.get()}));
  for (CFTypeRef bad : {url.get(), numberKeyed.get(), arrayWithUrl.get()}) {
    CFPreferencesSetAppValue(CFSTR("Bad"), bad, domain);
    EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("Bad"), domain), nullptr);
  }
  // An earlier good value survives a refused one.
  CFPreferencesSetAppValue(CFSTR("Bad"), CFSTR("good"), domain);
  // A refused value must not act like null, which would remove the key.
  CFPreferencesSetAppValue(CFSTR("Bad"), url.get(), domain);
  CFRef<CFTypeRef> kept(CFPreferencesCopyAppValue(CFSTR("Bad"), domain));
  EXPECT_EQ(Text(kept.get()), "good");
}

TEST_F(PreferencesTest, ValueWrittenByAnotherProcessIsSeenAfterSynchronize) {
  CFStringRef domain = CFSTR("com.example.shared");
  CFPreferencesSetValue(CFSTR("Flag"), CFSTR("old"), domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
  ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));

  // The other process writes with an engine of its own; this one still holds
  // "old" in its cache until it synchronizes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CFPreferencesSetValue(CFSTR("Flag"), CFSTR("new"), domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
    // The child leaves by _exit, so it neither returns into the test runner nor destroys its copy
    // of the sandbox, which the parent still uses. The exit code tells the parent whether the
    // write succeeded.
    _exit(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended normally, so that is tested first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Nothing is pending here, yet the call must still bring in what the file now holds.
  ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
  CFRef<CFTypeRef> seen(
      CFPreferencesCopyValue(CFSTR("Flag"), domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
  EXPECT_EQ(Text(seen.get()), "new");
}

TEST_F(PreferencesTest, TwoProcessesWritingDifferentKeysLoseNoWrite) {
  constexpr int kRounds = 200;
  CFStringRef domain = CFSTR("com.example.race");
  // Sets one key and synchronizes in each round, so the two processes rewrite the same file 200
  // times each while the other is at work. The prefixes keep their keys apart, as in "child-0" and
  // "parent-0". A process that wrote back only what it knew would drop the other's keys.
  auto writeKeys = [&](const char* prefix) {
    bool ok = true;
    for (int i = 0; i < kRounds; ++i) {
      std::string name = prefix + std::to_string(i);
      CFStringRef key = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
      CFNumberRef value = Int(kCFNumberSInt32Type, i);
      CFPreferencesSetValue(key, value, domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost);
      // The call stands before "&& ok" so that it runs even after an earlier round failed; the
      // other way round it would be skipped.
      ok = CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost) && ok;
      CFRelease(value);
      CFRelease(key);
    }
    return ok;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writeKeys("child-") ? 0 : 1);
  // EXPECT rather than ASSERT, so that a failure here still reaches waitpid and the child is
  // collected.
  EXPECT_TRUE(writeKeys("parent-"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The child may have written after the parent's last round, so the parent synchronizes once more
  // before counting. Both the key list and the file itself must then show 2 * 200 = 400 keys.
  ASSERT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
  CFRef<CFTypeRef> keys(CFPreferencesCopyKeyList(domain, kCFPreferencesCurrentUser, kCFPreferencesCurrentHost));
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(keys.get())), 2 * kRounds);
  platform::prefs::DomainFile fresh(CurrentHostFile("com.example.race"));
  EXPECT_EQ(fresh.CopyKeys().size(), 2u * kRounds);
}

TEST_F(PreferencesTest, DamagedFilesAreKeptAsideAndTheDomainStartsEmpty) {
  struct Case {
    const char* domain;
    // A std::string with an explicit length, because the garbage begins with a zero byte at which
    // a C string would end.
    std::string contents;
  } cases[] = {
      {"com.example.truncated",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>K</key>\n\t<str"},
      {"com.example.garbage", std::string("\0\xff\xfe garbage \x01", 14)},
  };
  std::string dir = sandbox.home() + "/Library/Preferences";
  testing_support::MakeDirectories(dir, 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    WriteFile(AnyHostFile(c.domain), c.contents, 0600);
    CFRef<CFTypeRef> domain(CFStringCreateWithCString(nullptr, c.domain, kCFStringEncodingUTF8));
    auto name = static_cast<CFStringRef>(domain.get());
    // Nothing has been set yet, so this call meets only the damaged file. It must succeed all the
    // same and leave the domain empty.
    EXPECT_TRUE(CFPreferencesAppSynchronize(name));
    EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("K"), name), nullptr);
    CFPreferencesSetAppValue(CFSTR("K"), CFSTR("fresh"), name);
    EXPECT_TRUE(CFPreferencesAppSynchronize(name));

    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string file = entry.path().filename().string();
      // Counts the files moved aside for this domain. Exactly one is expected after two
      // synchronizations, so the second must not have moved the newly written file as well.
      if (file.rfind(std::string(c.domain) + ".plist.corrupt-", 0) != 0) continue;
      ++aside;
      EXPECT_EQ(ReadFile(entry.path().string()), c.contents);
    }
    EXPECT_EQ(aside, 1);
    CFRef<CFTypeRef> fresh(CopyFromDisk(AnyHostFile(c.domain), "K"));
    EXPECT_EQ(Text(fresh.get()), "fresh");
  }
}

TEST_F(PreferencesTest, SynchronizeCanBeMadeToFail) {
  CFStringRef domain = CFSTR("com.example.failing");
  CFPreferencesSetAppValue(CFSTR("K"), CFSTR("v"), domain);
  // The switch names CFPreferencesSynchronize but must also make the App variant fail.
  PlatformSetCallFails("CFPreferencesSynchronize", true);
  EXPECT_FALSE(CFPreferencesAppSynchronize(domain));
  EXPECT_FALSE(FileExists(AnyHostFile("com.example.failing")));
  // Reached even if a check above fails, since those are EXPECTs, so the forced failure does not
  // stay on for later tests. The value is not set again: it must have stayed pending through the
  // failed call to be written now.
  PlatformSetCallFails("CFPreferencesSynchronize", false);
  EXPECT_TRUE(CFPreferencesAppSynchronize(domain));
  EXPECT_TRUE(FileExists(AnyHostFile("com.example.failing")));
}

}  // namespace
