// The limits under which a property list is read at all: nesting, size, and
// binary lists whose shared or self-containing objects would unfold without
// end. libplist parses binary lists and copies, frees and writes every list
// by recursion, so a list must be measured before libplist builds it; the
// measure must never find less nesting than libplist builds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "NestedPlist.h"
#include "prefs/Plist.h"

using platform::prefs::kMaxNesting;
using platform::prefs::kMaxPlistBytes;
using platform::prefs::MeasurePlist;
using platform::prefs::ParseDictionary;
using platform::prefs::Plist;
using platform::prefs::PlistFault;
using platform::prefs::PlistNesting;
using testing_support::NestedBinaryPlist;
using testing_support::NestedXmlPlist;

namespace {

struct RefusedCase {
  const char* what;
  std::string bytes;
  PlistFault fault;
};

// A valid list padded with spaces past the size limit.
std::string OversizedXml() {
  std::string bytes = NestedXmlPlist(2);
  bytes.insert(bytes.find("<plist"), kMaxPlistBytes, ' ');
  return bytes;
}

TEST(PlistLimitsTest, HostileListsAreRefusedWithTheirReason) {
  const RefusedCase cases[] = {
      // Each of the first two crashed the daemon at every start.
      {"XML nested 200,000 deep", NestedXmlPlist(200000), PlistFault::kTooDeep},
      {"binary nested 35,000 deep", NestedBinaryPlist(35000), PlistFault::kTooDeep},
      {"XML one level past the limit", NestedXmlPlist(kMaxNesting + 1), PlistFault::kTooDeep},
      {"binary one level past the limit", NestedBinaryPlist(kMaxNesting + 1), PlistFault::kTooDeep},
      // 100 objects that unfold into 2^100 copies.
      {"binary with a value shared 2^100 times", testing_support::SharedBinaryPlist(100), PlistFault::kTooLarge},
      // Within the nesting limit, yet past the size limit once unfolded.
      {"binary with a value shared 2^20 times", testing_support::SharedBinaryPlist(20), PlistFault::kTooLarge},
      {"binary array inside an array inside itself", testing_support::CyclicBinaryPlist(), PlistFault::kMalformed},
      {"binary array inside itself", testing_support::SelfContainingBinaryPlist(), PlistFault::kMalformed},
      {"XML larger than the size limit", OversizedXml(), PlistFault::kTooLarge},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MeasurePlist(c.bytes).fault, c.fault);
    PlistFault fault = PlistFault::kNone;
    EXPECT_EQ(ParseDictionary(c.bytes, &fault), nullptr);
    EXPECT_EQ(fault, c.fault);
  }
}

TEST(PlistLimitsTest, ListsAtTheLimitAndSharedValuesWithinItAreRead) {
  const struct {
    const char* what;
    std::string bytes;
    int nesting;
  } cases[] = {
      {"XML at the limit", NestedXmlPlist(kMaxNesting), kMaxNesting},
      {"binary at the limit", NestedBinaryPlist(kMaxNesting), kMaxNesting},
      // Writers share equal values; 2^10 copies of one string is a list of
      // a few kilobytes.
      {"binary with a value shared 2^10 times", testing_support::SharedBinaryPlist(10), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MeasurePlist(c.bytes).fault, PlistFault::kNone);
    EXPECT_EQ(MeasurePlist(c.bytes).nesting, c.nesting);
    PlistFault fault = PlistFault::kMalformed;
    Plist root = ParseDictionary(c.bytes, &fault);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(fault, PlistFault::kNone);
    EXPECT_EQ(PlistNesting(root.get()), c.nesting);
  }
}

// Lists built to make a scanner that reads XML differently from libplist
// count too little: closing tags inside comments, quoted attributes,
// processing instructions and CDATA, a document type with an internal
// subset, and content after the root. What libplist builds from them, the
// measure must have let through and found at least as deep; what libplist
// refuses, the measure refuses too.
TEST(PlistLimitsTest, MeasureAgreesWithLibplistAndNeverFindsLessNesting) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    bool read;  // by libplist
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><key>a</key>"
       "<array><dict/></array></dict></plist>\n"sv,
       true},
      {"<?xml a=\"?>\" ?><plist><array><array/></array></plist>"sv, true},
      {"<?xml a=\"?>\" <array><array><array> ?><plist><array/></plist>"sv, true},
      {"<plist><array x=\">\"><array/></array></plist>"sv, true},
      {"<plist><array x=\"></array>\"><array><array/></array></array></plist>"sv, true},
      {"<plist><array><!-- </array> --><array><array/></array></array></plist>"sv, true},
      {"<plist><array><string><![CDATA[</array>]]></string><array/></array></plist>"sv, true},
      {"<plist><array><string>a<!-- x</string> -->b</string><array/></array></plist>"sv, true},
      {"<!DOCTYPE plist [ <!ENTITY x \"]>\"> ]><plist><array><array/></array></plist>"sv, true},
      {"<!DOCTYPE plist \"[\" ><plist><array><array/></array></plist>"sv, true},
      {"<plist><array\n><array\t/></array ></plist>"sv, true},
      {"<plist><array><true>x</true><integer> 1 </integer></array></plist>"sv, true},
      {"<plist><dict><key>a</key><array foo/></dict></plist>"sv, true},
      {"<plist><array><plist><array><array/></array></plist></array></plist>"sv, true},
      {"<array><array></array></array>"sv, true},
      // libplist reads no further than the root.
      {"<plist><dict><key>a</key><array/></dict></plist>\0\0garbage"sv, true},
      {"<plist><string>x</string></plist></foo>"sv, true},
      {"<plist><array><array/></array></plist></array><array><array><array/></array></array>"sv, true},
      {"<plist><array><array><array/></array></array></plist><plist><array><array><array><array/></array>"
       "</array></array></plist>"sv,
       true},
      {"<plist><array><array></dict></array></plist>"sv, false},
      {"<plist><array><array/ ></array></plist>"sv, false},
      {"<plist><array a='>'><array/></array></plist>"sv, false},
      {"<plist><array><integer></array></integer><array/></array></plist>"sv, false},
      {"\xEF\xBB\xBF<plist><dict/></plist>"sv, false},
      {"<plist><dict/></plist><!-- trailing"sv, false},
      {"<plist><dict/></plist>garbage"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::prefs::PlistShape shape = MeasurePlist(c.text);
    plist_t root = nullptr;
    plist_from_memory(c.text.data(), static_cast<uint32_t>(c.text.size()), &root);
    Plist built(root);
    ASSERT_EQ(built != nullptr, c.read);
    if (!c.read) {
      EXPECT_EQ(shape.fault, PlistFault::kMalformed);
      continue;
    }
    EXPECT_EQ(shape.fault, PlistFault::kNone);
    EXPECT_GE(shape.nesting, PlistNesting(built.get()));
  }
}

// A binary list may name a key with a zero byte, on which libplist aborts
// when the key is asked for; measuring a tree must not ask.
TEST(PlistLimitsTest, NestingOfATreeIsMeasuredWithoutAskingForItsKeys) {
  const uint8_t bytes[] = {0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xD1, 0x01, 0x02, 0x53, 0x61,
                           0x00, 0x62, 0x09, 0x08, 0x0B, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                           0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes), sizeof bytes, &root);
  Plist built(root);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(PlistNesting(built.get()), 1);
}

}  // namespace
