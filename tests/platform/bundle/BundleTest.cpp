/*
 * Exercises CFBundle against bundles written into a sandbox: identity and lifetime, Info.plist
 * reading, directory layout, loading of code, and localized strings. Tests write files under a
 * host path, then open the bundle by its platform path, so each one also passes through the path
 * mapping. The fixtures build on one another: a common base holds the sandbox and the leak check,
 * and two derived ones add an open bundle that they release in TearDown. References follow the
 * Core Foundation rule, by which results of Create and Copy calls must be released and those of
 * Get calls must not.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Environment.h"
#include "NestedPlist.h"
#include "Sandbox.h"
#include "ScannerLib.h"

using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::ScopedEnvironment;
using testing_support::WriteFile;

namespace {

// Only reads the string and leaves the caller's reference alone. Null and text that does not fit
// the buffer become readable markers, so a failed comparison prints something useful.
std::string Text(CFStringRef string) {
  if (string == nullptr) return "(null)";
  char buffer[512];
  return CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "(unconvertible)";
}

// The caller owns the returned string and must release it.
CFStringRef MakeString(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// Passes true for "is a directory", so the URL does not depend on the path existing. The caller
// releases the URL.
CFURLRef MakeDirectoryURL(const std::string& platformPath) {
  CFStringRef path = MakeString(platformPath);
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
  CFRelease(path);
  return url;
}

// The path a URL carries, then releases the URL.
std::string PathOf(CFURLRef url) {
  // Lets the result of a Copy call be passed straight in, even where that call found nothing.
  if (url == nullptr) return "(null)";
  CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
  std::string text = Text(path);
  CFRelease(path);
  CFRelease(url);
  return text;
}

// Returns a reference that the caller must release, or null if no bundle could be made.
CFBundleRef CreateBundle(const std::string& platformPath) {
  CFURLRef url = MakeDirectoryURL(platformPath);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  CFRelease(url);
  return bundle;
}

// Builds a small property list with an identifier and a two-element array. The executable key is
// left out when the name is empty, which lets tests reach the fallback to the bundle's own name.
// The arguments go in unescaped, so they must not contain XML markup.
std::string InfoPlist(const std::string& identifier, const std::string& executable = "") {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>" +
      identifier +
      "</string>"
      "<key>Numbers</key><array><integer>1</integer><integer>2</integer></array>";
  if (!executable.empty()) text += "<key>CFBundleExecutable</key><string>" + executable + "</string>";
  return text + "</dict></plist>\n";
}

class BundleTest : public testing::Test {
 protected:
  Sandbox sandbox;
  // Declared after the sandbox, so it is created later and destroyed earlier.
  LeakCheck leaks;
};

}  // namespace

TEST_F(BundleTest, OneObjectPerDirectory) {
  WriteFile(sandbox.HostPath("/Library/A.bundle/Contents/Info.plist"), InfoPlist("com.example.a"));
  CFBundleRef first = CreateBundle("/Library/A.bundle");
  ASSERT_NE(first, nullptr);
  // The same directory, spelled with a trailing slash and a dot, is the same bundle.
  CFBundleRef second = CreateBundle("/Library/./A.bundle/");
  EXPECT_EQ(second, first);
  // Two creations gave one object with two references, so both have to be released below.
  EXPECT_EQ(CFGetRetainCount(first), 2);
  EXPECT_EQ(CFGetTypeID(first), CFBundleGetTypeID());
  CFRelease(second);
  CFRelease(first);
  // Once every reference is gone, a new object is made, with the current Info.plist.
  WriteFile(sandbox.HostPath("/Library/A.bundle/Contents/Info.plist"), InfoPlist("com.example.changed"));
  CFBundleRef third = CreateBundle("/Library/A.bundle");
  // An object kept after its last release would still answer "com.example.a" here.
  EXPECT_EQ(Text(CFBundleGetIdentifier(third)), "com.example.changed");
  CFRelease(third);
}

TEST_F(BundleTest, NoDirectoryNoBundle) {
  EXPECT_EQ(CreateBundle("/Library/Missing.bundle"), nullptr);
  WriteFile(sandbox.HostPath("/Library/File.bundle"), "not a directory");
  EXPECT_EQ(CreateBundle("/Library/File.bundle"), nullptr);
  // A null URL is refused rather than dereferenced.
  EXPECT_EQ(CFBundleCreate(nullptr, nullptr), nullptr);
  testing_support::MakeDirectories(sandbox.HostPath("/Library/Ok.bundle"));
  PlatformSetCallFails("CFBundleCreate", true);
  // The directory exists this time, so the null can only come from the injected failure.
  EXPECT_EQ(CreateBundle("/Library/Ok.bundle"), nullptr);
}

TEST_F(BundleTest, InfoPlistValuesAndFlatBundles) {
  WriteFile(sandbox.HostPath("/Library/A.bundle/Contents/Info.plist"), InfoPlist("com.example.a"));
  // A flat bundle has its Info.plist at the top, without a Contents directory.
  WriteFile(sandbox.HostPath("/Library/Flat.bundle/Info.plist"), InfoPlist("com.example.flat"));
  WriteFile(sandbox.HostPath("/Library/Broken.bundle/Contents/Info.plist"), "<plist><dict><key>");
  testing_support::MakeDirectories(sandbox.HostPath("/Library/Bare.bundle"));
  // Nested so deeply that reading them crashed the reader.
  const std::vector<testing_support::PlistEntry> deep = {{"CFBundleIdentifier", std::string("com.example.deep")}};
  WriteFile(sandbox.HostPath("/Library/DeepXml.bundle/Contents/Info.plist"),
            testing_support::NestedXmlPlist(200000, deep));
  WriteFile(sandbox.HostPath("/Library/DeepBinary.bundle/Contents/Info.plist"),
            testing_support::NestedBinaryPlist(35000, deep));

  CFBundleRef bundle = CreateBundle("/Library/A.bundle");
  EXPECT_EQ(Text(CFBundleGetIdentifier(bundle)), "com.example.a");
  // A borrowed value that belongs to the bundle: it is not released here and must not be used
  // after the bundle is gone.
  CFTypeRef numbers = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("Numbers"));
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(CFGetTypeID(numbers), CFArrayGetTypeID());
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(numbers)), 2);
  EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("Absent")), nullptr);
  CFRelease(bundle);

  CFBundleRef flat = CreateBundle("/Library/Flat.bundle");
  EXPECT_EQ(Text(CFBundleGetIdentifier(flat)), "com.example.flat");
  CFRelease(flat);

  // A missing, malformed or too deeply nested Info.plist does not prevent the bundle from being
  // made. It only leaves an empty dictionary, so the deep files yield no identifier although they
  // contain one.
  for (const char* path :
       {"/Library/Broken.bundle", "/Library/Bare.bundle", "/Library/DeepXml.bundle", "/Library/DeepBinary.bundle"}) {
    CFBundleRef empty = CreateBundle(path);
    ASSERT_NE(empty, nullptr) << path;
    EXPECT_EQ(CFBundleGetIdentifier(empty), nullptr) << path;
    // The dictionary is expected to be empty but not null, so callers can query it without a
    // check.
    EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(empty)), 0) << path;
    CFRelease(empty);
  }
  EXPECT_EQ(CFBundleGetIdentifier(nullptr), nullptr);
}

TEST_F(BundleTest, DirectoryURLsFollowTheLayout) {
  WriteFile(sandbox.HostPath("/Library/A.bundle/Contents/Info.plist"), InfoPlist("com.example.a", "tool"));
  WriteFile(sandbox.HostPath("/Library/Flat.bundle/Info.plist"), InfoPlist("com.example.flat"));
  CFBundleRef bundle = CreateBundle("/Library/A.bundle");
  EXPECT_EQ(PathOf(CFBundleCopyBundleURL(bundle)), "/Library/A.bundle");
  // Neither this directory nor Resources has been created: these two URLs are derived from the
  // layout alone, unlike the executable's, which needs the file.
  EXPECT_EQ(PathOf(CFBundleCopySharedSupportURL(bundle)), "/Library/A.bundle/Contents/SharedSupport");
  EXPECT_EQ(PathOf(CFBundleCopyResourcesDirectoryURL(bundle)), "/Library/A.bundle/Contents/Resources");
  // No executable file yet.
  EXPECT_EQ(CFBundleCopyExecutableURL(bundle), nullptr);
  WriteFile(sandbox.HostPath("/Library/A.bundle/Contents/MacOS/tool"), "", 0755);
  // The same bundle object now finds the file, so the earlier miss was not remembered.
  EXPECT_EQ(PathOf(CFBundleCopyExecutableURL(bundle)), "/Library/A.bundle/Contents/MacOS/tool");
  CFRelease(bundle);

  CFBundleRef flat = CreateBundle("/Library/Flat.bundle");
  // Without Contents the subdirectories lie directly under the bundle.
  EXPECT_EQ(PathOf(CFBundleCopySharedSupportURL(flat)), "/Library/Flat.bundle/SharedSupport");
  EXPECT_EQ(PathOf(CFBundleCopyResourcesDirectoryURL(flat)), "/Library/Flat.bundle/Resources");
  // Without "CFBundleExecutable" the executable is named after the bundle.
  WriteFile(sandbox.HostPath("/Library/Flat.bundle/Flat"), "", 0755);
  EXPECT_EQ(PathOf(CFBundleCopyExecutableURL(flat)), "/Library/Flat.bundle/Flat");
  CFRelease(flat);
}

TEST_F(BundleTest, MainBundleIsTheTestProgramsDirectory) {
  // The test program lies in the build tree, outside the sandbox's root; its
  // main bundle is still found and named by its path on this machine.
  CFBundleRef main = CFBundleGetMainBundle();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(CFBundleGetMainBundle(), main);
  // On Linux this link names the running program's file, and its parent is the directory expected
  // as the bundle.
  const std::string expected = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(PathOf(CFBundleCopyBundleURL(main)), expected);
  // The main bundle lives for the whole process and is not counted as live.
  CFRelease(main);
  // The same object is still returned although the test gave up a reference it never took.
  EXPECT_EQ(CFBundleGetMainBundle(), main);
}

// Two threads create and release the same two bundles. One bundle is held throughout, so each
// creation must find the existing object; the other may lose its last reference in one thread
// while the other thread is asking for it, which tests lookup against destruction.
TEST_F(BundleTest, CreatingOneBundleFromManyThreadsGivesOneObject) {
  testing_support::MakeDirectories(sandbox.HostPath("/Library/Shared.bundle"));
  testing_support::MakeDirectories(sandbox.HostPath("/Library/Other.bundle"));
  CFBundleRef held = CreateBundle("/Library/Shared.bundle");
  // Atomic because both threads may increment it. Failures are counted here and checked once after
  // the threads have ended.
  std::atomic<int> different{0};
  auto work = [&] {
    for (int i = 0; i < 300; ++i) {
      CFBundleRef bundle = CreateBundle("/Library/Shared.bundle");
      if (bundle != held) ++different;
      CFRelease(bundle);
      // A bundle that nobody else holds is made and destroyed over and over.
      CFBundleRef other = CreateBundle("/Library/Other.bundle");
      if (other == nullptr) ++different;
      CFRelease(other);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(different, 0);
  // The 600 references taken by the two threads are all gone, and only the one taken before they
  // started is left.
  EXPECT_EQ(CFGetRetainCount(held), 1);
  CFRelease(held);
}

// Loading the stand-in scanner library, a real shared library.
class BundleLoadTest : public BundleTest {
 protected:
  void SetUp() override {
    testing_support::InstallScannerLib(sandbox);
    bundle = CreateBundle(testing_support::kScannerLibInstallPath);
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks for
    // null.
    ASSERT_NE(bundle, nullptr);
  }
  void TearDown() override {
    if (bundle != nullptr) CFRelease(bundle);
  }
  using VersionProc = int32_t (*)(int32_t, uint8_t*, uint8_t*, uint8_t*);
  // Looks the entry up anew on each call, because a pointer kept from before an unload would lead
  // into unmapped code. Null while the executable is not loaded.
  VersionProc ScanVersion() {
    return reinterpret_cast<VersionProc>(CFBundleGetFunctionPointerForName(bundle, CFSTR("ScanVersion")));
  }
  CFBundleRef bundle = nullptr;
};

// Follows the load count: two loads and one unload leave 1, so the code stays; the next unload
// brings it to 0 and the code goes.
TEST_F(BundleLoadTest, LoadsAreCountedAndTheLastUnloadUnloads) {
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
  EXPECT_EQ(ScanVersion(), nullptr);
  ASSERT_TRUE(CFBundleLoadExecutable(bundle));
  ASSERT_TRUE(CFBundleLoadExecutable(bundle));
  CFBundleUnloadExecutable(bundle);
  // One load is still held: the code must still run.
  EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle));
  ASSERT_NE(ScanVersion(), nullptr);
  // Filled with 0xFF so that the 0 found afterwards must have been written by the library.
  uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ScanVersion()(7, &bytes[0], &bytes[1], &bytes[2]), 1);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(CFBundleGetFunctionPointerForName(bundle, CFSTR("NoSuchEntry")), nullptr);
  CFBundleUnloadExecutable(bundle);
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
  EXPECT_EQ(ScanVersion(), nullptr);
  // An unload too many does nothing; a new load works again.
  CFBundleUnloadExecutable(bundle);
  // The count must stay at 0. If it fell below, the next load would only bring it back to 0 and
  // the entry would not be found.
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
  ASSERT_TRUE(CFBundleLoadExecutable(bundle));
  EXPECT_NE(ScanVersion(), nullptr);
  CFBundleUnloadExecutable(bundle);
}

TEST_F(BundleLoadTest, LoadFailures) {
  PlatformSetCallFails("CFBundleLoadExecutable", true);
  EXPECT_FALSE(CFBundleLoadExecutable(bundle));
  // Cleared so that the failures further down come from the files and not from the injection.
  PlatformSetCallFails("CFBundleLoadExecutable", false);
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));

  // A bundle whose executable is missing, or is no library.
  std::filesystem::remove(
      sandbox.HostPath(std::string(testing_support::kScannerLibInstallPath) + "/Contents/MacOS/Z417-Z619ScannerLib"));
  EXPECT_FALSE(CFBundleLoadExecutable(bundle));
  WriteFile(
      sandbox.HostPath(std::string(testing_support::kScannerLibInstallPath) + "/Contents/MacOS/Z417-Z619ScannerLib"),
      "not a library", 0755);
  EXPECT_FALSE(CFBundleLoadExecutable(bundle));
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
  // A library cut short after its headers, as an interrupted copy leaves it:
  // loading it would touch pages past the end of the file (SIGBUS).
  const std::string code =
      testing_support::ReadFile(testing_support::BuiltScannerLibBundle() + "/Contents/MacOS/Z417-Z619ScannerLib");
  // Makes sure that the 4096 bytes kept below really are a truncated library, less than half of
  // the whole.
  ASSERT_GT(code.size(), 8192u);
  WriteFile(
      sandbox.HostPath(std::string(testing_support::kScannerLibInstallPath) + "/Contents/MacOS/Z417-Z619ScannerLib"),
      code.substr(0, 4096), 0755);
  EXPECT_FALSE(CFBundleLoadExecutable(bundle));
  EXPECT_FALSE(CFBundleIsExecutableLoaded(bundle));
  // Null is answered with false, and unloading null does nothing.
  EXPECT_FALSE(CFBundleLoadExecutable(nullptr));
  CFBundleUnloadExecutable(nullptr);
}

// Localized strings, from tables written into a sandbox bundle.
class LocalizedStringTest : public BundleTest {
 protected:
  // Each table holds something the others lack: "only.en" exists in English alone, Portuguese only
  // under its full name with region, and the Panel table only in French. A result therefore tells
  // which file it came from.
  void SetUp() override {
    const std::string resources = sandbox.HostPath("/Library/L.bundle/Contents/Resources/");
    WriteFile(resources + "en.lproj/Localizable.strings", "\"greeting\" = \"Hello\";\n\"only.en\" = \"English only\";");
    WriteFile(resources + "de.lproj/Localizable.strings", "\"greeting\" = \"Hallo\";");
    WriteFile(resources + "fr.lproj/Localizable.strings", "\"greeting\" = \"Bonjour\";");
    WriteFile(resources + "pt_BR.lproj/Localizable.strings", "\"greeting\" = \"Olá\";");
    WriteFile(resources + "fr.lproj/Panel.strings", "\"greeting\" = \"Salut\";");
    bundle = CreateBundle("/Library/L.bundle");
    // Clears all three locale variables, so that the language settings of the machine running the
    // tests have no influence.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) environment.Set(name, nullptr);
  }
  void TearDown() override { CFRelease(bundle); }

  // Looks up one key in the fixture's bundle and releases what it got. A null value means no
  // fallback text, and a null table means the one called Localizable.
  std::string Localized(const char* key, CFStringRef value = nullptr, CFStringRef table = nullptr) {
    CFStringRef keyString = MakeString(key);
    CFStringRef result = CFBundleCopyLocalizedString(bundle, keyString, value, table);
    CFRelease(keyString);
    std::string text = Text(result);
    if (result != nullptr) CFRelease(result);
    return text;
  }

  ScopedEnvironment environment;
  CFBundleRef bundle = nullptr;
};

TEST_F(LocalizedStringTest, LanguageComesFromTheLocaleVariables) {
  // A null field leaves that variable unset. The first non-empty one of LC_ALL, LC_MESSAGES and
  // LANG decides, so {"de", "fr_FR", "es_ES"} gives German. Encoding and modifier are ignored:
  // "pt_BR.UTF-8@x" finds pt_BR, while "fr_CA" has no table of its own and uses fr.
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "Hallo"}, {nullptr, nullptr, "fr_CA", "Bonjour"},
      {nullptr, nullptr, "pt_BR.UTF-8@x", "Olá"},  // only the full name has a table
      {nullptr, nullptr, "es_ES.UTF-8", "Hello"},  // no Spanish: English
      {nullptr, nullptr, "C", "Hello"},           {nullptr, nullptr, nullptr, "Hello"},
      {nullptr, "fr_FR", "de_DE", "Bonjour"},     {"de", "fr_FR", "es_ES", "Hallo"},
      {"", "fr_FR", "de_DE", "Bonjour"},  // an empty variable counts as unset
  };
  for (const Case& c : cases) {
    // A scope of its own for each case, inside the one the fixture already holds.
    ScopedEnvironment scoped;
    scoped.Set("LC_ALL", c.lcAll);
    scoped.Set("LC_MESSAGES", c.lcMessages);
    scoped.Set("LANG", c.lang);
    EXPECT_EQ(Localized("greeting"), c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

TEST_F(LocalizedStringTest, MissingKeysFallBack) {
  environment.Set("LANG", "de_DE.UTF-8");
  // A key that the German table lacks still gets its English text.
  EXPECT_EQ(Localized("only.en"), "English only");
  EXPECT_EQ(Localized("absent", CFSTR("Fallback")), "Fallback");
  // An empty fallback counts as none, so the key itself is returned.
  EXPECT_EQ(Localized("absent", CFSTR("")), "absent");
  EXPECT_EQ(Localized("absent"), "absent");
  // Another table by name.
  environment.Set("LANG", "fr_FR");
  EXPECT_EQ(Localized("greeting", nullptr, CFSTR("Panel")), "Salut");
  // A missing table is treated like a missing key: the fallback is returned.
  EXPECT_EQ(Localized("greeting", CFSTR("x"), CFSTR("Missing")), "x");
  // Without a key or a bundle the result is null, even though a fallback was given.
  EXPECT_EQ(CFBundleCopyLocalizedString(bundle, nullptr, CFSTR("x"), nullptr), nullptr);
  EXPECT_EQ(CFBundleCopyLocalizedString(nullptr, CFSTR("k"), CFSTR("x"), nullptr), nullptr);
}

TEST_F(LocalizedStringTest, DaemonLabelsFitThePanelInEveryLanguage) {
  // The daemon's bundle as the build lays it out.
  testing_support::CopyTree(std::string(BREVOCK_BINARY_DIR) + "/buttonmonitor/buttonmonitor.app",
                            sandbox.HostPath("/Library/buttonmonitor.app"));
  CFBundleRef daemon = CreateBundle("/Library/buttonmonitor.app");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(Text(CFBundleGetIdentifier(daemon)), "com.brevock.aio.buttonmonitor");
  // Counted because the loop would pass without checking anything if the directory were empty.
  int languages = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(sandbox.HostPath("/Library/buttonmonitor.app/Contents/Resources"))) {
    // The directory name without its extension: "de.lproj" gives "de", which then serves as LANG.
    const std::string language = entry.path().stem().string();
    ++languages;
    ScopedEnvironment scoped;
    scoped.Set("LANG", (language + ".UTF-8").c_str());
    for (CFStringRef key : {CFSTR("lkeyScanFile"), CFSTR("lkeyScanClipboard")}) {
      // The key doubles as the fallback, so a text found nowhere comes back equal to the key and
      // is caught by the next check.
      CFStringRef label = CFBundleCopyLocalizedString(daemon, key, key, nullptr);
      EXPECT_FALSE(CFEqual(label, key)) << language << " lacks " << Text(key);
      // The length counts UTF-16 units, not bytes, so an umlaut takes one of the 15.
      EXPECT_LE(CFStringGetLength(label), 15) << language << ": " << Text(label);
      EXPECT_GT(CFStringGetLength(label), 0) << language;
      CFRelease(label);
    }
  }
  EXPECT_GE(languages, 3);
  CFRelease(daemon);
}
