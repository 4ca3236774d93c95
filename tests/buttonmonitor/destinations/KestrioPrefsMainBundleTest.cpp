#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Process.h"
#include "Sandbox.h"
#include "destinations/KestrioPrefs.h"

using testing_support::Sandbox;

namespace {

constexpr const char* kChildVariable = "BREVOCK_IN_TEST_APP";
constexpr const char* kIdentifier = "com.brevock.test.kestrioprefs";

}  // namespace

// A KestrioPrefs made without a domain works on the main bundle's identifier.
// This test program is copied into an application bundle (outside the
// sandbox's root, as a build tree is) and this same test runs there.
TEST(KestrioPrefsMainBundle, NullDomainMeansTheMainBundlesIdentifier) {
  if (std::getenv(kChildVariable) != nullptr) {
    // Inside Test.app/Contents/MacOS/.
    CFStringRef identifier = CFBundleGetIdentifier(CFBundleGetMainBundle());
    ASSERT_NE(identifier, nullptr);
    char text[128];
    ASSERT_TRUE(CFStringGetCString(identifier, text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, kIdentifier);
    KestrioPrefs prefs(true, nullptr);
    EXPECT_FALSE(prefs.TestAndSetSaveFileLocation());
    return;
  }

  Sandbox sandbox;
  testing_support::LeakCheck leaks;
  const std::string app = sandbox.base() + "/apps/Test.app/Contents";
  testing_support::WriteFile(app + "/Info.plist",
                             std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                         "<key>CFBundleIdentifier</key><string>") +
                                 kIdentifier + "</string></dict></plist>\n");
  testing_support::MakeDirectories(app + "/MacOS");
  const std::string program = app + "/MacOS/unit_destinations";
  std::filesystem::copy_file("/proc/self/exe", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  auto result =
      testing_support::Run(program, {"--gtest_filter=KestrioPrefsMainBundle.NullDomainMeansTheMainBundlesIdentifier"},
                           {std::string(kChildVariable) + "=1"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  // The child wrote its flag into the domain named after its bundle.
  CFStringRef domain = CFStringCreateWithCString(nullptr, kIdentifier, kCFStringEncodingUTF8);
  CFPreferencesAppSynchronize(domain);
  CFPropertyListRef flag = CFPreferencesCopyAppValue(CFSTR("SaveFileLocationSet"), domain);
  EXPECT_TRUE(flag != nullptr && CFEqual(flag, kCFBooleanTrue));
  if (flag != nullptr) CFRelease(flag);
  CFRelease(domain);
}
