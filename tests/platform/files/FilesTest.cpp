/*
 * Checks the file calls that turn a platform path into a URL, an FSRef or an FSSpec and back, with
 * a sandbox as the system root. The fixture installs one bundle, and RefFor takes a path through a
 * URL to an FSRef, which the tests then hand to the call they examine. Results are compared as
 * platform paths, which start at the sandboxed root, and in places as host paths, where the files
 * really lie. Failing calls are checked for their error code and, in several tests, for output
 * left as it was. Injected failures are switched by function name and stay on until switched off.
 */
#include <Carbon/Files.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Sandbox.h"
#include "cf/Strings.h"
#include "files/FileRefs.h"

using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::MakeDirectories;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

const char kKestrioPath[] = "/Library/Printers/Brevock/2007/Brevock Kestrio.app";

// A sandboxed system root with the Kestrio bundle installed.
class FileManager : public testing::Test {
 protected:
  // The Contents folder gives the bundle one child. Tests that make the bundle vanish must remove
  // Contents first, since rmdir takes only empty folders.
  FileManager() { MakeDirectories(sandbox.HostPath(kKestrioPath) + "/Contents"); }

  // Makes the URL for a platform path and converts it to an FSRef.
  bool RefFor(const char* path, FSRef* ref) {
    // The string and the URL are both created here and so both released here, whether or not a ref
    // is found. The directory flag is false even when the path is a folder.
    CFStringRef string = platform::CreateString(path);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, string, kCFURLPOSIXPathStyle, false);
    const bool found = CFURLGetFSRef(url, ref);
    CFRelease(url);
    CFRelease(string);
    return found;
  }

  std::string Name(const FSSpec& spec) {
    // The name is a Pascal string: byte 0 holds the length and the characters follow without a
    // terminator. For the installed bundle that byte is 19, so 19 characters are read from index
    // 1.
    return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]);
  }

  // Members are built in this order and destroyed in reverse, so the leak check begins with the
  // sandbox in place and ends before the sandbox goes.
  Sandbox sandbox;
  LeakCheck leaks;
};

TEST_F(FileManager, URLGivesARefOnlyForAnExistingFile) {
  FSRef ref;
  // The fill pattern makes a write to the output visible, as a failed conversion has to leave the
  // ref alone.
  std::memset(&ref, 0x5A, sizeof ref);
  EXPECT_FALSE(RefFor("/Library/Printers/Brevock/2007/Missing.app", &ref));
  EXPECT_EQ(static_cast<unsigned char>(ref.path[0]), 0x5A) << "output changed on failure";
  ASSERT_TRUE(RefFor(kKestrioPath, &ref));
  EXPECT_EQ(platform::FSRefPlatformPath(ref), kKestrioPath);
  EXPECT_EQ(platform::FSRefHostPath(ref), sandbox.HostPath(kKestrioPath));

  // The same file outside the sandbox root does not count.
  EXPECT_FALSE(RefFor(sandbox.HostPath(kKestrioPath).c_str(), &ref));
  // Nor does a URL of another scheme with the same path.
  CFURLRef web = CFURLCreateWithString(nullptr, CFSTR("http://example.com/Library/Printers"), nullptr);
  // Only the scheme rules this URL out; its path lies in a folder that does exist under the
  // sandbox root.
  EXPECT_FALSE(CFURLGetFSRef(web, &ref));
  CFRelease(web);
}

TEST_F(FileManager, CatalogInfoFillsTheSpecUntilTheFileVanishes) {
  FSRef ref;
  ASSERT_TRUE(RefFor(kKestrioPath, &ref));
  FSSpec spec;
  std::memset(&spec, 0, sizeof spec);
  // Null output pointers mean that the part is not wanted, so this call asks for the spec alone.
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr), noErr);
  EXPECT_EQ(Name(spec), "Brevock Kestrio.app");
  EXPECT_EQ(platform::FSSpecPlatformPath(spec), kKestrioPath);
  EXPECT_EQ(platform::FSSpecHostPath(spec), sandbox.HostPath(kKestrioPath));
  EXPECT_EQ(spec.vRefNum, kFSSystemVolumeRefNum);
  struct stat parent {};
  ASSERT_EQ(stat(sandbox.HostPath("/Library/Printers/Brevock/2007").c_str(), &parent), 0);
  // The directory id is the parent's inode number cut to 31 bits, which keeps it non-negative in
  // an SInt32. An inode of 0x80000005, for example, would give 5.
  EXPECT_EQ(spec.parID, static_cast<SInt32>(parent.st_ino & 0x7FFFFFFF));

  HFSUniStr255 name{};
  FSRef parentRef{};
  ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, &name, nullptr, &parentRef), noErr);
  // The length counts the 19 characters of "Brevock Kestrio.app" and no terminator.
  EXPECT_EQ(name.length, 19);
  EXPECT_EQ(platform::FSRefPlatformPath(parentRef), "/Library/Printers/Brevock/2007");

  // The ref stays as it is while its folder disappears, so the fnfErr below shows that existence
  // is looked up at each call and not remembered from when the ref was made.
  ASSERT_EQ(rmdir((sandbox.HostPath(kKestrioPath) + "/Contents").c_str()), 0);
  ASSERT_EQ(rmdir(sandbox.HostPath(kKestrioPath).c_str()), 0);
  FSSpec untouched = spec;
  EXPECT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr), fnfErr);
  EXPECT_EQ(std::memcmp(&spec, &untouched, sizeof spec), 0) << "output changed on failure";
}

TEST_F(FileManager, MakePathGivesTheHostPathUnderTheRootWhileTheFileExists) {
  FSRef ref{};
  ASSERT_TRUE(RefFor(kKestrioPath, &ref));
  UInt8 path[1024];
  ASSERT_EQ(FSRefMakePath(&ref, path, sizeof path), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(path)), sandbox.HostPath(kKestrioPath));

  // Too small a buffer, and bad arguments, leave it as it was.
  std::memset(path, 'x', sizeof path);
  // The size of the string leaves out the terminator, so this buffer is exactly one byte too
  // short: a path of n characters needs n + 1 bytes.
  const UInt32 tooSmall = static_cast<UInt32>(sandbox.HostPath(kKestrioPath).size());
  EXPECT_EQ(FSRefMakePath(&ref, path, tooSmall), platformPathTooLongErr);
  EXPECT_EQ(FSRefMakePath(nullptr, path, sizeof path), paramErr);
  EXPECT_EQ(FSRefMakePath(&ref, nullptr, sizeof path), paramErr);
  EXPECT_EQ(path[0], 'x');

  ASSERT_EQ(rmdir((sandbox.HostPath(kKestrioPath) + "/Contents").c_str()), 0);
  ASSERT_EQ(rmdir(sandbox.HostPath(kKestrioPath).c_str()), 0);
  EXPECT_EQ(FSRefMakePath(&ref, path, sizeof path), fnfErr);
}

TEST_F(FileManager, CatalogInfoRefusesBadArguments) {
  FSRef ref;
  ASSERT_TRUE(RefFor(kKestrioPath, &ref));
  FSSpec spec{};
  EXPECT_EQ(FSGetCatalogInfo(nullptr, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr), paramErr);
  // The ref is good here, and the call is refused for its information mask of 1 alone.
  EXPECT_EQ(FSGetCatalogInfo(&ref, 1, nullptr, nullptr, &spec, nullptr), paramErr);
  FSRef unterminated;
  // Without a zero byte in the path, a plain string read would run past the end of the struct, so
  // the call has to look for the terminator within the array first.
  std::memset(unterminated.path, 'a', sizeof unterminated.path);
  EXPECT_EQ(FSGetCatalogInfo(&unterminated, kFSCatInfoNone, nullptr, nullptr, &spec, nullptr), paramErr);
}

TEST_F(FileManager, SpecNamesAreMacRomanAndCutTo63Bytes) {
  const std::string longName(70, 'n');
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {{"Caf\xC3\xA9.app", "Caf\x8E.app"}, {"\xE2\x98\x83 Snow", "? Snow"}, {longName, longName.substr(0, 63)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/Applications/" + c.name;
    WriteFile(sandbox.HostPath(path), "");
    FSSpec spec{};
    ASSERT_EQ(platform::MakeFSSpec(path, &spec), noErr);
    EXPECT_EQ(Name(spec), c.expected);
    // The full path comes back even where the name was replaced or cut, so it cannot be rebuilt
    // from the name field.
    EXPECT_EQ(platform::FSSpecPlatformPath(spec), path);
  }
}

TEST_F(FileManager, URLFromRefMarksFoldersAndRoundTrips) {
  WriteFile(sandbox.HostPath("/Library/Printers/Brevock/2007/readme.txt"), "x");
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {{kKestrioPath, "file:///Library/Printers/Brevock/2007/Brevock%20Kestrio.app/"},
               {"/Library/Printers/Brevock/2007/readme.txt", "file:///Library/Printers/Brevock/2007/readme.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FSRef ref;
    ASSERT_TRUE(RefFor(c.path, &ref));
    // RefFor passed false as the directory flag, so the closing slash expected for the bundle
    // cannot come from the caller. The plain file must get none.
    CFURLRef url = CFURLCreateFromFSRef(nullptr, &ref);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(platform::Utf8(CFURLGetString(url)), c.url);
    FSRef again;
    EXPECT_TRUE(CFURLGetFSRef(url, &again));
    EXPECT_STREQ(again.path, ref.path);
    CFRelease(url);
  }
}

TEST_F(FileManager, FindFolderCreatesOnlyWhenAsked) {
  struct Case {
    SInt16 vRefNum;
    OSType type;
    const char* path;
  } cases[] = {{kOnSystemDisk, kApplicationSupportFolderType, "/Library/Application Support"},
               {kOnAppropriateDisk, kFrameworksFolderType, "/System/Library/Frameworks"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FSRef ref;
    std::memset(&ref, 0x5A, sizeof ref);
    // Without the create flag a missing folder is an error, and the two checks below make sure
    // that the call neither filled the ref nor made the folder anyway.
    EXPECT_EQ(FSFindFolder(c.vRefNum, c.type, kDontCreateFolder, &ref), fnfErr);
    EXPECT_EQ(static_cast<unsigned char>(ref.path[0]), 0x5A) << "output changed on failure";
    EXPECT_FALSE(FileExists(sandbox.HostPath(c.path)));

    ASSERT_EQ(FSFindFolder(c.vRefNum, c.type, kCreateFolder, &ref), noErr);
    EXPECT_EQ(platform::FSRefPlatformPath(ref), c.path);
    struct stat info {};
    ASSERT_EQ(stat(sandbox.HostPath(c.path).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // A fresh, zeroed ref shows that the second lookup fills it by itself, now that the folder
    // exists.
    FSRef existing{};
    EXPECT_EQ(FSFindFolder(c.vRefNum, c.type, kDontCreateFolder, &existing), noErr);
    EXPECT_STREQ(existing.path, c.path);
  }
}

TEST_F(FileManager, FindFolderErrors) {
  FSRef ref{};
  // The create flag does not help for an unknown folder type, as there is no path to create.
  EXPECT_EQ(FSFindFolder(kOnSystemDisk, 0x78787878 /* 'xxxx' */, kCreateFolder, &ref), fnfErr);
  EXPECT_EQ(FSFindFolder(kOnSystemDisk, kApplicationSupportFolderType, kCreateFolder, nullptr), paramErr);
  EXPECT_EQ(FSFindFolder(3, kApplicationSupportFolderType, kCreateFolder, &ref), nsvErr);

  // The folder is made beforehand, so the first lookup can fail only through the injected switch.
  // The same call succeeds once the switch is off.
  MakeDirectories(sandbox.HostPath("/Library/Application Support"));
  PlatformSetCallFails("FSFindFolder", true);
  EXPECT_EQ(FSFindFolder(kOnSystemDisk, kApplicationSupportFolderType, kDontCreateFolder, &ref), fnfErr);
  PlatformSetCallFails("FSFindFolder", false);
  EXPECT_EQ(FSFindFolder(kOnSystemDisk, kApplicationSupportFolderType, kDontCreateFolder, &ref), noErr);
}

TEST_F(FileManager, InjectedFailuresOfURLCallsGiveNull) {
  FSRef ref;
  ASSERT_TRUE(RefFor(kKestrioPath, &ref));
  PlatformSetCallFails("CFURLCreateFromFSRef", true);
  EXPECT_EQ(CFURLCreateFromFSRef(nullptr, &ref), nullptr);
  PlatformSetCallFails("CFURLCreateWithFileSystemPath", true);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/bin/ps"), kCFURLPOSIXPathStyle, false), nullptr);
  // This clears both switches together, and the successful call after it shows that nothing of the
  // injected failure remains.
  PlatformClearCallFailures();
  CFURLRef url = CFURLCreateFromFSRef(nullptr, &ref);
  EXPECT_NE(url, nullptr);
  CFRelease(url);
}

}  // namespace
