// The element walk as a table of element trees: which cookies a reader
// configured for usages 8, 9 and 3 ends up with.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <string>

#include "PanelTestAccess.h"
#include "Sandbox.h"
#include "panel/PanelButtonReader.h"
#include "prefs/CFPlist.h"

namespace panel_test {
namespace {

using ReaderAccess = PanelButtonReaderTestAccess;

// Takes the cookie as raw XML, so that a case can supply something other than an integer.
// UsagePage and Type are left out; the matches expected below come about without them.
std::string Element(const char* cookie, int usage, bool withSize = true, const std::string& children = "") {
  std::string xml = std::string("<dict><key>ElementCookie</key>") + cookie + "<key>Usage</key><integer>" +
                    std::to_string(usage) + "</integer>";
  if (withSize) xml += "<key>Size</key><integer>8</integer>";
  if (!children.empty()) xml += "<key>Elements</key><array>" + children + "</array>";
  return xml + "</dict>";
}
// The temporary string lives until the end of the full expression, so the pointer from c_str()
// stays valid throughout the inner call.
std::string Element(int cookie, int usage, bool withSize = true, const std::string& children = "") {
  return Element(("<integer>" + std::to_string(cookie) + "</integer>").c_str(), usage, withSize, children);
}

struct WalkCase {
  const char* name;
  std::string tree;  // XML of the walked object
  // Expected cookies, 0 where nothing matches.
  IOHIDElementCookie kind, direct, rsln;
  // Set to 0 by a single row, whose tree holds an element of usage 0 with cookie 12. An
  // unconfigured slot must not take that for a match.
  int32_t directUsage = 9;
};

// Needs no device or sandbox, since the walk is called directly on a tree.
class WalkElementsTest : public ::testing::TestWithParam<WalkCase> {};

// The tree as the registry hands it out: CF objects made from the XML.
CFTypeRef TreeFromXml(const std::string& xml) {
  std::string document = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + xml + "</plist>";
  plist_t node = nullptr;
  plist_from_xml(document.data(), static_cast<uint32_t>(document.size()), &node);
  platform::prefs::Plist owned(node);
  // The result is used after owned has gone out of scope, and the caller has to release it.
  return platform::prefs::CFFromPlist(owned.get());
}

TEST_P(WalkElementsTest, FindsTheCookiesOfTheConfiguredUsages) {
  testing_support::LeakCheck leaks;
  const WalkCase& c = GetParam();
  CFTypeRef tree = TreeFromXml(c.tree);
  ASSERT_NE(tree, nullptr);
  // Never started: the cookies begin at 0 and only the walk below can change them.
  PanelButtonReader reader(0x2FB7, 0x0417, 8, c.directUsage, 3);
  ReaderAccess::WalkElements(reader, tree);
  EXPECT_EQ(ReaderAccess::KindCookie(reader), c.kind);
  EXPECT_EQ(ReaderAccess::DirectCookie(reader), c.direct);
  EXPECT_EQ(ReaderAccess::RslnCookie(reader), c.rsln);
  // Released before the check, or the tree itself would count as leaked.
  CFRelease(tree);
  leaks.CheckNothingLeaked();
}

// The walk looks at a dictionary before its children, and a later match overwrites an earlier one:
// cookies 3 and then 9 both have usage 8, so kind ends as 9. A missing Size rules out only the
// dictionary itself: cookie 10 is ignored, while its child 11 still becomes direct. The root may
// be an array or a dictionary, and a string root yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Trees, WalkElementsTest,
    ::testing::Values(
        WalkCase{"NestedCollections",
                 "<array>" + Element(1, 1, true, Element(2, 2, true, Element(3, 8) + Element(4, 9)) + Element(5, 3)) +
                     "</array>",
                 3, 4, 5},
        WalkCase{"DictionaryWithoutSizeIsSkippedButItsChildrenAreWalked",
                 "<array>" + Element(10, 8, false, Element(11, 9)) + "</array>", 0, 11, 0},
        WalkCase{"OneUsagePresent", "<array>" + Element(1, 1) + Element(7, 3) + "</array>", 0, 0, 7},
        WalkCase{"NonePresent", "<array>" + Element(1, 1, true, Element(2, 2) + Element(6, 32)) + "</array>", 0, 0, 0},
        WalkCase{"LastMatchInWalkOrderWins",
                 "<array>" + Element(3, 8) + Element(1, 1, true, Element(9, 8)) + "</array>", 9, 0, 0},
        WalkCase{"TopLevelDictionary", Element(3, 8, true, Element(4, 9)), 3, 4, 0},
        WalkCase{"CookieThatIsNotANumberIsIgnored", "<array>" + Element("<string>3</string>", 8) + "</array>", 0, 0, 0},
        WalkCase{"UnconfiguredUsageMatchesNothing", "<array>" + Element(12, 0) + Element(4, 9) + "</array>", 0, 0, 0,
                 0},
        WalkCase{"OtherObjectsArePassedOver", "<string>Elements</string>", 0, 0, 0}),
    [](const ::testing::TestParamInfo<WalkCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace panel_test
