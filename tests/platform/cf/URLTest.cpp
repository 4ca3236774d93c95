/*
 * Checks how file system paths and URL strings turn into CFURL objects and back. Paths go in, and
 * their percent-encoded text, directory flag, last component and decoded path are compared with
 * tables of expected values. Other tests cover refused strings, resolving against a base, copying
 * a path into a caller's buffer, and CFShow output. Objects from Create and Copy calls sit in
 * CFRef, while strings from CFURLGetString are borrowed from their URL. Each test opens a
 * LeakCheck before it makes its CF objects, so the objects are destroyed first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CFTestSupport.h"
#include "Sandbox.h"
#include "cf/Strings.h"

using cf_test::Str;
using platform::CFRef;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// The expected URLs show which characters must be escaped. An unescaped # or ? would start a
// fragment or query, and a bare % would be read as an escape, so "/tmp/a%b#c?d" becomes
// "/tmp/a%25b%23c%3Fd". Other characters go byte by byte in UTF-8: C3 A9 becomes %C3%A9. A
// directory gets exactly one trailing slash, whether or not the path had one, and the slash is
// dropped again on the way back, except for the root.
TEST(URL, FileSystemPathsArePercentEncodedAndRoundTrip) {
  LeakCheck leaks;
  struct Case {
    const char* path;
    bool isDirectory;
    const char* url;
    const char* backPath;
    const char* lastComponent;
  } cases[] = {
      {"/Library/Printers/Brevock/2007/Brevock Kestrio.app", false,
       "file:///Library/Printers/Brevock/2007/Brevock%20Kestrio.app",
       "/Library/Printers/Brevock/2007/Brevock Kestrio.app", "Brevock Kestrio.app"},
      {"/Applications/Image Capture.app", true, "file:///Applications/Image%20Capture.app/",
       "/Applications/Image Capture.app", "Image Capture.app"},
      {"/Library/Application Support/", true, "file:///Library/Application%20Support/", "/Library/Application Support",
       "Application Support"},
      {"/tmp/a%b#c?d", false, "file:///tmp/a%25b%23c%3Fd", "/tmp/a%b#c?d", "a%b#c?d"},
      {"/tmp/caf\xC3\xA9 [1]", false, "file:///tmp/caf%C3%A9%20%5B1%5D", "/tmp/caf\xC3\xA9 [1]", "caf\xC3\xA9 [1]"},
      {"/", true, "file:///", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CFRef<CFStringRef> path(Str(c.path));
    CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, c.isDirectory));
    // A fatal check, because the calls below all need a real URL.
    ASSERT_NE(url.get(), nullptr);
    EXPECT_EQ(platform::Utf8(CFURLGetString(url.get())), c.url);
    EXPECT_EQ(CFURLHasDirectoryPath(url.get()), c.isDirectory);
    // Copy functions return an owned reference, so CFRef takes it over; the result of
    // CFURLGetString above is not owned and must not be put in one.
    CFRef<CFStringRef> back(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
    EXPECT_EQ(platform::Utf8(back.get()), c.backPath);
    CFRef<CFStringRef> last(CFURLCopyLastPathComponent(url.get()));
    EXPECT_EQ(platform::Utf8(last.get()), c.lastComponent);

    // The stored text makes the same URL again.
    CFRef<CFURLRef> reparsed(CFURLCreateWithString(nullptr, CFURLGetString(url.get()), nullptr));
    ASSERT_NE(reparsed.get(), nullptr);
    EXPECT_TRUE(CFEqual(reparsed.get(), url.get()));
    // Equal CF objects must have equal hashes, or they would break as dictionary keys or set
    // members.
    EXPECT_EQ(CFHash(reparsed.get()), CFHash(url.get()));
  }
  // An empty path names nothing, so no URL is made and there is nothing to release.
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR(""), kCFURLPOSIXPathStyle, false), nullptr);
}

// The refused strings are an empty one, a raw space, an escape whose digits are not hexadecimal
// (%zz), an escape cut off by the end of the text (50%), and raw bytes above ASCII. Unlike the
// path functions, CFURLCreateWithString does not escape anything for the caller; it returns null.
TEST(URL, StringsThatAreNotURLsAreRefused) {
  LeakCheck leaks;
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"file:///Library/Printers/Brevock/2007/Brevock%20Kestrio.app/", true},
               {"http://example.com/a?b=c#d", true},
               {"", false},
               {"file:///Library/Brevock Kestrio.app", false},
               {"file:///tmp/%zz", false},
               {"file:///tmp/50%", false},
               {"file:///tmp/caf\xC3\xA9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CFRef<CFStringRef> text(Str(c.text));
    CFRef<CFURLRef> url(CFURLCreateWithString(nullptr, text.get(), nullptr));
    EXPECT_EQ(url.get() != nullptr, c.valid);
    if (url.get() != nullptr) {
      // The string is kept as given and lent out, not copied for the caller.
      CFStringRef kept = CFURLGetString(url.get());
      EXPECT_TRUE(CFEqual(kept, text.get()));
      // Asking twice must give the same pointer, so a borrowed string stays usable while the URL
      // lives.
      EXPECT_EQ(CFURLGetString(url.get()), kept);
      // The count of 1 also shows that the URL has a string object of its own: had it retained the
      // caller's text, that object would have two owners here.
      EXPECT_EQ(CFGetRetainCount(kept), 1);
    }
  }
}

// Builds a bundle path in three steps, each URL serving as the base of the next. The bases are
// created with the directory flag set, so a new component goes after the last one instead of
// replacing it.
TEST(URL, RelativeAndAppendedComponentsGoUnderTheDirectory) {
  LeakCheck leaks;
  CFRef<CFURLRef> support(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Library/Application Support"), kCFURLPOSIXPathStyle, true));
  CFRef<CFURLRef> maker(CFURLCreateWithFileSystemPathRelativeToBase(nullptr, CFSTR("Brevock"), kCFURLPOSIXPathStyle,
                                                                    true, support.get()));
  CFRef<CFURLRef> bundle(CFURLCreateWithFileSystemPathRelativeToBase(nullptr, CFSTR("Scanner Library.bundle"),
                                                                     kCFURLPOSIXPathStyle, true, maker.get()));
  EXPECT_EQ(platform::Utf8(CFURLGetString(bundle.get())),
            "file:///Library/Application%20Support/Brevock/Scanner%20Library.bundle/");
  CFRef<CFStringRef> path(CFURLCopyFileSystemPath(bundle.get(), kCFURLPOSIXPathStyle));
  EXPECT_EQ(platform::Utf8(path.get()), "/Library/Application Support/Brevock/Scanner Library.bundle");

  // An absolute path ignores the base.
  CFRef<CFURLRef> absolute(
      CFURLCreateWithFileSystemPathRelativeToBase(nullptr, CFSTR("/bin/ps"), kCFURLPOSIXPathStyle, false, maker.get()));
  EXPECT_EQ(platform::Utf8(CFURLGetString(absolute.get())), "file:///bin/ps");

  CFRef<CFURLRef> frameworks(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("/System/Library/Frameworks"), kCFURLPOSIXPathStyle, true));
  // The flag alone decides the form here: with false, the result has no trailing slash and does
  // not count as a directory, although its base is one.
  CFRef<CFURLRef> system(
      CFURLCreateCopyAppendingPathComponent(nullptr, frameworks.get(), CFSTR("System.framework"), false));
  EXPECT_EQ(platform::Utf8(CFURLGetString(system.get())), "file:///System/Library/Frameworks/System.framework");
  EXPECT_FALSE(CFURLHasDirectoryPath(system.get()));

  // A relative URL string resolves against its base at once.
  struct Case {
    const char* relative;
    const char* resolved;
  } cases[] = {{"Info.plist", "file:///Applications/X.app/Contents/Info.plist"},
               {"/bin/ps", "file:///bin/ps"},
               {"http://example.com/", "http://example.com/"}};
  // The trailing slash matters: by the URL rules, relative text replaces whatever follows the last
  // slash of the base. "Info.plist" therefore lands inside Contents, "/bin/ps" replaces the whole
  // path but keeps the file scheme, and a string with its own scheme ignores the base.
  CFRef<CFURLRef> contents(CFURLCreateWithString(nullptr, CFSTR("file:///Applications/X.app/Contents/"), nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    CFRef<CFStringRef> text(Str(c.relative));
    CFRef<CFURLRef> url(CFURLCreateWithString(nullptr, text.get(), contents.get()));
    ASSERT_NE(url.get(), nullptr);
    EXPECT_EQ(platform::Utf8(CFURLGetString(url.get())), c.resolved);
  }
}

TEST(URL, FileSystemRepresentationIsThePlatformPath) {
  Sandbox sandbox;  // PLATFORM_ROOT points elsewhere; the URL must not know it
  LeakCheck leaks;
  CFRef<CFURLRef> url(
      CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Library/Application Support/x y"), kCFURLPOSIXPathStyle, true));
  UInt8 buffer[64];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, sizeof buffer));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "/Library/Application Support/x y");
  // Fills the buffer with a known byte so that a write by the failing call below would show.
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 32));  // 33 bytes with the zero
  // A refused call must not leave a partial path; its first byte would have been '/'.
  EXPECT_EQ(buffer[0], 'z');
  // 32 characters plus the terminating zero fit exactly.
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 33));
}

TEST(URL, ShowPrintsTheURLText) {
  LeakCheck leaks;
  CFRef<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/bin/ps"), kCFURLPOSIXPathStyle, false));
  EXPECT_EQ(CFGetTypeID(url.get()), CFURLGetTypeID());
  // Capture has to start before CFShow, which writes to standard error.
  testing::internal::CaptureStderr();
  CFShow(url.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "file:///bin/ps\n");
}

}  // namespace
