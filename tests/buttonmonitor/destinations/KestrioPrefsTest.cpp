/*
 * Exercises KestrioPrefs against a preferences domain inside a Sandbox, together with the
 * signature and system version helpers. The list tests seed the domain through StoreList, act
 * through a KestrioPrefs object, and then read the result back with StoredNames or CFPreferences
 * instead of trusting the object's own view. Both sides meet only in the stored domain, so the
 * helpers synchronize after writing and before reading. Entries are Core Foundation objects with
 * manual ownership, and a LeakCheck stands beside the Sandbox in the tests that use one, so an
 * unbalanced reference in a helper matters as much as one in KestrioPrefs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sandbox.h"
#include "destinations/KestrioPrefs.h"

#include <Carbon/Gestalt.h>

using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// Must stay the same text as DOMAIN: this copy builds the path of the plist on disk, while DOMAIN
// goes to the preferences calls.
constexpr const char* kDomain = "com.brevock.aio.kestrio.2007";  // as a file name
// A macro because CFSTR accepts only a string literal, so it cannot be built from kDomain.
#define DOMAIN CFSTR("com.brevock.aio.kestrio.2007")

// Builds one stored list entry; a null field leaves its key out.
CFDictionaryRef MakeEntry(const char* name, const char* opName, const char* signature = "ABCD") {
  // Capacity 0 means no size limit. The CFType callbacks make the dictionary retain what is put
  // in, which is why the values below can be released at once.
  CFMutableDictionaryRef entry =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // Skipping null text leaves the key absent, which is different from storing an empty string.
  auto put = [&](CFStringRef key, const char* text) {
    if (text == nullptr) return;
    CFStringRef value = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    CFDictionarySetValue(entry, key, value);
    CFRelease(value);
  };
  put(CFSTR("ApplicationName"), name);
  put(CFSTR("OpName"), opName);
  put(CFSTR("ApplicationSignature"), signature);
  put(CFSTR("ApplicationLocation"), "file:///Applications/Preview.app/");
  // The number type and the variable must agree in width, because CFNumberCreate reads the value
  // through the pointer.
  SInt16 twain = 2;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt16Type, &twain);
  CFDictionarySetValue(entry, CFSTR("ApplicationTWAINType"), number);
  CFRelease(number);
  // The caller owns the returned entry. Passing it to StoreList hands that ownership over;
  // otherwise the test has to release it itself.
  return entry;
}

// Stores a list as the Kestrio application would, from a separate writer.
void StoreList(const std::vector<CFDictionaryRef>& entries) {
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (CFDictionaryRef entry : entries) {
    CFArrayAppendValue(list, entry);
    CFRelease(entry);
  }
  CFPreferencesSetAppValue(CFSTR("ApplicationList"), list, DOMAIN);
  // Writes the pending value out to the domain, so that a KestrioPrefs made afterwards finds the
  // list.
  CFPreferencesAppSynchronize(DOMAIN);
  CFRelease(list);
}

// Turns null and failed conversions into marker texts, so a comparison fails with a readable
// message instead of crashing. The buffer bounds the UTF-8 form to 255 bytes plus the terminator.
std::string Text(CFStringRef string) {
  if (string == nullptr) return "(null)";
  char buffer[256];
  return CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "(unconvertible)";
}

std::vector<std::string> StoredNames() {
  // Brings this reader up to date with what KestrioPrefs has written. Without it an older cached
  // list could be compared.
  CFPreferencesAppSynchronize(DOMAIN);
  std::vector<std::string> names;
  CFPropertyListRef list = CFPreferencesCopyAppValue(CFSTR("ApplicationList"), DOMAIN);
  // An absent list and an empty list both give an empty vector, so a test that must tell them
  // apart reads the value directly.
  if (list == nullptr) return names;
  for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(list)); ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i));
    // CFDictionaryGetValue returns a borrowed reference, so the name is copied into a std::string
    // before the list is released.
    names.push_back(Text(static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("ApplicationName")))));
  }
  CFRelease(list);
  return names;
}

// The members are destroyed in reverse order, so leaks ends while the sandbox still exists. A
// KestrioPrefs local to a test body is gone before either of them.
class KestrioPrefsTest : public testing::Test {
 protected:
  Sandbox sandbox;
  LeakCheck leaks;
};

}  // namespace

// Being read-only blocks edits to the entries but not the creation of the list itself: a missing
// ApplicationList becomes a stored array of length 0. The inner block destroys the object first,
// so the checks after it see only what reached the domain.
TEST_F(KestrioPrefsTest, ReadOnlyInstanceOnEmptyDomainStoresAnEmptyList) {
  {
    KestrioPrefs prefs(false, DOMAIN);
    prefs.Synchronize();
    EXPECT_EQ(prefs.GetApplicationCount(), 0);
    EXPECT_FALSE(prefs.AddApplication(CFSTR("X"), nullptr, 0, nullptr, nullptr));
  }
  CFPreferencesAppSynchronize(DOMAIN);
  CFPropertyListRef stored = CFPreferencesCopyAppValue(CFSTR("ApplicationList"), DOMAIN);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(CFGetTypeID(stored), CFArrayGetTypeID());
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(stored)), 0);
  CFRelease(stored);
  // The file on disk holds it too: another program would see it.
  std::string file = testing_support::ReadFile(sandbox.home() + "/Library/Preferences/" + kDomain + ".plist");
  EXPECT_NE(file.find("<key>ApplicationList</key>"), std::string::npos) << file;
}

TEST_F(KestrioPrefsTest, AddSortsInLocalizedOrderWithoutOpName) {
  // The mixed case is deliberate. By byte value "Beta" and "Zeta" would both precede "alpha",
  // since B is 0x42 and a is 0x61; the expected alpha, Beta, Zeta holds only for an order that
  // does not put capitals first.
  StoreList({MakeEntry("alpha", "alpha"), MakeEntry("Beta", "Beta")});
  KestrioPrefs prefs(true, DOMAIN);
  prefs.Synchronize();
  CFURLRef location = CFURLCreateWithString(nullptr, CFSTR("file:///Applications/Zeta.app/"), nullptr);
  SInt16 twain = 1;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt16Type, &twain);
  CFMutableDictionaryRef added = nullptr;
  EXPECT_TRUE(prefs.AddApplication(CFSTR("Zeta"), location, 0x5A455441, number, &added));
  CFRelease(location);
  CFRelease(number);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
  ASSERT_NE(added, nullptr);
  // The entry handed back is the very object in the list, because FindApplicationEntry matches by
  // identity. It sits at index 2, after the two stored names, and the test does not release it.
  EXPECT_EQ(prefs.FindApplicationEntry(added), 2);
  // AddApplication takes no OpName, so a new entry has none until something else supplies it.
  EXPECT_EQ(prefs.GetOpName(2), nullptr);
  EXPECT_EQ(prefs.GetApplicationSignature(2), 0x5A455441u);
  EXPECT_EQ(prefs.GetApplicationTWAINType(2), 1);
}

TEST_F(KestrioPrefsTest, ReplaceKeepsOpNameAndOrder) {
  StoreList({MakeEntry("alpha", "Alpha Op"), MakeEntry("Beta", "Beta Op")});
  KestrioPrefs prefs(true, DOMAIN);
  CFURLRef location = CFURLCreateWithString(nullptr, CFSTR("file:///Applications/Zeta.app/"), nullptr);
  // Replacing edits the slot in place and does not sort again: "Zeta" stays at index 0 ahead of
  // "Beta", where AddApplication would have put it last. The old OpName stays with the slot
  // although name, location and signature are new.
  prefs.ReplaceApplication(0, CFSTR("Zeta"), location, 0x5A455441, nullptr);
  CFRelease(location);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Zeta", "Beta"}));
  EXPECT_EQ(Text(prefs.GetOpName(0)), "Alpha Op");
  EXPECT_EQ(Text(prefs.GetApplicationName(0)), "Zeta");
}

TEST_F(KestrioPrefsTest, MutableInstanceEditsACopyUntilWriteBack) {
  StoreList({MakeEntry("Preview", "Preview.app"), MakeEntry("Mail", "Mail")});
  KestrioPrefs prefs(true, DOMAIN);
  // Borrowed from the object's own list. It serves as the key for the removal below and is not
  // used again after that.
  CFDictionaryRef first = prefs.GetApplicationEntry(0);
  ASSERT_NE(first, nullptr);
  // Nothing stored changes before an edit writes the list back.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Preview", "Mail"}));
  prefs.RemoveApplicationEntry(first);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Mail"}));
  // An equal entry that is not the very same object is not found.
  CFDictionaryRef lookalike = MakeEntry("Mail", "Mail");
  // The lookalike has the same contents as the remaining entry, so comparing with CFEqual would
  // give 0 here. The -1 shows that pointers are compared, and removing it therefore leaves the
  // count at 1.
  EXPECT_EQ(prefs.FindApplicationEntry(lookalike), -1);
  prefs.RemoveApplicationEntry(lookalike);
  CFRelease(lookalike);
  EXPECT_EQ(prefs.GetApplicationCount(), 1);
}

TEST_F(KestrioPrefsTest, ReadOnlyInstanceRefusesEdits) {
  StoreList({MakeEntry("Preview", "Preview.app")});
  KestrioPrefs prefs(false, DOMAIN);
  EXPECT_EQ(prefs.GetMutableApplicationList(), nullptr);
  CFURLRef location = CFURLCreateWithString(nullptr, CFSTR("file:///Applications/X.app/"), nullptr);
  EXPECT_FALSE(prefs.AddApplication(CFSTR("X"), location, 0, nullptr, nullptr));
  prefs.ReplaceApplication(0, CFSTR("X"), location, 0, nullptr);
  // The entry comes from this same object, so the identity lookup would succeed. That the stored
  // list survives is therefore due to the instance being read-only, not to a failed search.
  prefs.RemoveApplicationEntry(prefs.GetApplicationEntry(0));
  CFRelease(location);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Preview"}));
}

TEST_F(KestrioPrefsTest, NameSearchExactAndCaseInsensitive) {
  StoreList({MakeEntry("Mail", "Mail", "emal"), MakeEntry("Preview", "Preview.app", "prvw")});
  KestrioPrefs prefs(false, DOMAIN);
  // The two searches differ: FindApplicationByName is case-sensitive, so "preview" gives -1, while
  // ContainsApplication ignores case but also needs the signature.
  EXPECT_EQ(prefs.FindApplicationByName(CFSTR("Preview")), 1);
  EXPECT_EQ(prefs.FindApplicationByName(CFSTR("preview")), -1);
  EXPECT_TRUE(prefs.ContainsApplication(CFSTR("preview"), 0x70727677));   // 'prvw'
  // Name and signature must match within one entry. Both values occur in the list, but in
  // different entries, so the answer is false.
  EXPECT_FALSE(prefs.ContainsApplication(CFSTR("preview"), 0x656D616C));  // 'emal' belongs to Mail
  // Only the letter case of the scheme differs from the stored location. MakeEntry gives both
  // entries that same location, so the signature is what singles out Preview.
  CFURLRef url = CFURLCreateWithString(nullptr, CFSTR("FILE:///Applications/Preview.app/"), nullptr);
  EXPECT_TRUE(prefs.ContainsApplicationURL(url, 0x70727677));
  CFRelease(url);
}

// Covers three kinds of bad data: a wrong type (a boolean name, a string for the TWAIN type), a
// signature of seven characters instead of four, and absent OpName and location keys. Getters
// answer with null or 0; the string "2" is not converted to the number 2.
TEST_F(KestrioPrefsTest, EntriesWithMissingOrWrongTypedKeysReadAsNothing) {
  CFMutableDictionaryRef odd =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(odd, CFSTR("ApplicationName"), kCFBooleanTrue);
  CFDictionarySetValue(odd, CFSTR("ApplicationSignature"), CFSTR("TOOLONG"));
  CFDictionarySetValue(odd, CFSTR("ApplicationTWAINType"), CFSTR("2"));
  StoreList({odd});
  KestrioPrefs prefs(false, DOMAIN);
  EXPECT_EQ(prefs.GetApplicationName(0), nullptr);
  EXPECT_EQ(prefs.GetOpName(0), nullptr);
  EXPECT_EQ(prefs.GetApplicationSignature(0), 0u);
  EXPECT_EQ(prefs.GetApplicationTWAINType(0), 0);
  EXPECT_EQ(prefs.CopyApplicationURL(0), nullptr);
  FSSpec spec;
  EXPECT_EQ(prefs.GetApplicationFSSpec(0, &spec), fnfErr);
  // The list has one entry, so index 5 is out of range and gives null instead of reaching Core
  // Foundation, whose arrays do not accept such an index.
  EXPECT_EQ(prefs.GetApplicationEntry(5), nullptr);
}

TEST_F(KestrioPrefsTest, ApplicationFSSpecNamesTheInstalledApplication) {
  // Creates the folder that MakeEntry's ApplicationLocation names, since noErr needs an item that
  // exists at that path.
  testing_support::MakeDirectories(sandbox.HostPath("/Applications/Preview.app"));
  StoreList({MakeEntry("Preview", "Preview.app"), MakeEntry("Gone", "Gone")});
  KestrioPrefs prefs(false, DOMAIN);
  FSSpec spec;
  EXPECT_EQ(prefs.GetApplicationFSSpec(0, &spec), noErr);
}

struct FlagCase {
  const char* name;
  const char* key;
  int stored;  // -1: absent
  bool expected;
};

// Does not derive from KestrioPrefsTest, so the test body makes its own Sandbox and LeakCheck.
// Each case starts with a domain where the flag is unset.
class KestrioFlagTest : public testing::TestWithParam<FlagCase> {};

// A stored flag counts as on only when it equals 1, so 2 reads as false. When the key is absent
// the defaults differ: the scan UI is shown and the copy UI is not.
TEST_P(KestrioFlagTest, ReadsNumberEqualToOne) {
  const FlagCase& c = GetParam();
  Sandbox sandbox;
  LeakCheck leaks;
  CFStringRef key = CFStringCreateWithCString(nullptr, c.key, kCFStringEncodingASCII);
  if (c.stored >= 0) {
    long value = c.stored;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberLongType, &value);
    CFPreferencesSetAppValue(key, number, DOMAIN);
    CFPreferencesAppSynchronize(DOMAIN);
    CFRelease(number);
  }
  KestrioPrefs prefs(false, DOMAIN);
  bool isScan = std::string(c.key) == "ShowScanUIForButtonPress";
  EXPECT_EQ(isScan ? prefs.ShouldShowScanUI() : prefs.ShouldShowCopyUI(), c.expected);
  CFRelease(key);
}

// The name field becomes the suffix of each test's name, so it has to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, KestrioFlagTest,
                         testing::Values(FlagCase{"ScanAbsent", "ShowScanUIForButtonPress", -1, true},
                                         FlagCase{"ScanZero", "ShowScanUIForButtonPress", 0, false},
                                         FlagCase{"ScanTwo", "ShowScanUIForButtonPress", 2, false},
                                         FlagCase{"ScanOne", "ShowScanUIForButtonPress", 1, true},
                                         FlagCase{"CopyAbsent", "ShowCopyUIForButtonPress", -1, false},
                                         FlagCase{"CopyOne", "ShowCopyUIForButtonPress", 1, true}),
                         [](const testing::TestParamInfo<FlagCase>& tested) { return std::string(tested.param.name); });

TEST_F(KestrioPrefsTest, TestAndSetWorksOnReadOnlyInstances) {
  KestrioPrefs prefs(false, DOMAIN);
  // The call returns the state before it and leaves the flag set: false the first time, true the
  // second. The choose flag still starts at false, so the two are stored separately.
  EXPECT_FALSE(prefs.TestAndSetSaveFileLocation());
  EXPECT_TRUE(prefs.TestAndSetSaveFileLocation());
  EXPECT_FALSE(prefs.TestAndSetChooseFileLocation());
  CFPreferencesAppSynchronize(DOMAIN);
  CFPropertyListRef stored = CFPreferencesCopyAppValue(CFSTR("SaveFileLocationSet"), DOMAIN);
  // Comparing pointers is enough because Core Foundation has one shared object for true.
  EXPECT_EQ(stored, kCFBooleanTrue);
  if (stored != nullptr) CFRelease(stored);
}

TEST(Signature, RoundTripAndRefusals) {
  LeakCheck leaks;
  // The four characters are packed with the first in the highest byte: F, R, S, X are 0x46, 0x52,
  // 0x53, 0x58, giving 0x46525358.
  EXPECT_EQ(SignatureFromString(CFSTR("FRSX")), 0x46525358u);
  CFStringRef text = StringFromSignature(0x46525358);
  EXPECT_TRUE(CFEqual(text, CFSTR("FRSX")));
  CFRelease(text);
  // MacRoman bytes above 0x7F survive the round trip.
  CFStringRef high = StringFromSignature(0x8EE9A5FF);
  EXPECT_EQ(SignatureFromString(high), 0x8EE9A5FFu);
  CFRelease(high);
  // Only strings of exactly four characters convert. Shorter, longer and null ones give 0, so 0
  // also stands for "no signature".
  EXPECT_EQ(SignatureFromString(CFSTR("ABC")), 0u);
  EXPECT_EQ(SignatureFromString(CFSTR("ABCDE")), 0u);
  EXPECT_EQ(SignatureFromString(nullptr), 0u);
}

TEST(Platform, SystemVersionIsAtLeast10_4) {
  SInt32 version = 0;
  ASSERT_EQ(Gestalt(gestaltSystemVersion, &version), noErr);
  // The version is binary-coded decimal, with the major number in the upper digits: 10.4.0 is
  // 0x1040, so a plain integer comparison orders versions.
  EXPECT_GE(version, 0x1040);
  EXPECT_TRUE(IsMacOSXOrLater());
  KestrioPrefs prefs(false, CFSTR("unused.domain"));
  EXPECT_EQ(prefs.GetPlatformSignature(), 0x46525358u);
  EXPECT_EQ(Gestalt(0x3F3F3F3F, &version), gestaltUndefSelectorErr);
}
