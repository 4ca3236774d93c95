// Property lists that libplist parses but cannot hand out safely. Each was
// found by fuzzing the preference-file reader, where it aborted the process
// or made the engine disagree with what it had read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prefs/Plist.h"

using platform::prefs::ParseDictionary;
using platform::prefs::Plist;

namespace {

struct Case {
  const char* what;
  std::vector<uint8_t> bytes;
  bool refused;  // otherwise the dictionary holds exactly the key "a"
};

constexpr char kStringWithZeroByte[] =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>x\0y</string></dict></plist>";

std::vector<uint8_t> Bytes(const char* text, size_t size) { return std::vector<uint8_t>(text, text + size); }

const Case kCases[] = {
    // libplist aborts when asked for a string holding a zero byte.
    {"string with a zero byte", Bytes(kStringWithZeroByte, sizeof kStringWithZeroByte - 1), true},
    // A binary list whose one key is "a\0b": asking libplist for the key
    // aborted. It is cut short at the zero byte, as an XML key is.
    {"binary key with a zero byte",
     {0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xD1, 0x01, 0x02, 0x53, 0x61, 0x00, 0x62, 0x09, 0x08,
      0x0B, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10},
     false},
    // A binary dictionary naming "a" twice: libplist found the first, a CF
    // dictionary kept the last. One value is kept, as for XML.
    {"binary key named twice",
     {0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xD2, 0x01, 0x01, 0x02, 0x02, 0x51, 0x61, 0x09, 0x08,
      0x0D, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10},
     false},
};

}  // namespace

TEST(PlistTest, ValuesLibplistCannotHandOutAreRefusedOrCutShort) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Plist root = ParseDictionary(std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    if (c.refused) {
      EXPECT_EQ(root, nullptr);
      continue;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plist_dict_get_size(root.get()), 1u);
    EXPECT_NE(plist_dict_get_item(root.get(), "a"), nullptr);
  }
}
