/*
 * Exercises CFString: decoding and encoding, partial conversion into small buffers, comparison,
 * mutable strings, constants and the platform::Utf8 and platform::CreateString helpers. Text
 * normally enters as UTF-8 through Str and is checked through Units or Utf8. Lengths and ranges
 * count UTF-16 units, while buffer sizes and used lengths count bytes, and many of the expected
 * numbers rest on that difference. Each test declares its LeakCheck before its string holders, so
 * the strings are released first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CFTestSupport.h"
#include "Sandbox.h"
#include "cf/Strings.h"

using cf_test::Str;
using cf_test::Units;
using platform::CFRef;
using testing_support::LeakCheck;

namespace {

// One row of the decoding table. When valid is false both ways of creating the string must give
// null, and text is not looked at.
struct DecodeCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  CFStringEncoding encoding;
  // Must hold no zero byte, because the same bytes are also passed as a C string and would end
  // there.
  std::string bytes;
  bool valid;
  std::u16string text;
};

class StringDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(StringDecode, CreatesOnlyFromValidBytesAndEncodesThemBack) {
  LeakCheck leaks;
  const DecodeCase& c = GetParam();
  CFRef<CFStringRef> fromCString(CFStringCreateWithCString(nullptr, c.bytes.c_str(), c.encoding));
  CFRef<CFStringRef> fromBytes(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(c.bytes.data()),
                                                       c.bytes.size(), c.encoding, false));
  if (!c.valid) {
    EXPECT_EQ(fromCString.get(), nullptr);
    EXPECT_EQ(fromBytes.get(), nullptr);
    // There is no string to inspect in this case, and the checks below need one.
    return;
  }
  ASSERT_NE(fromCString.get(), nullptr);
  ASSERT_NE(fromBytes.get(), nullptr);
  EXPECT_EQ(Units(fromCString.get()), c.text);
  EXPECT_TRUE(CFEqual(fromCString.get(), fromBytes.get()));
  // Has to hold the longest bytes in the table and the closing zero; a longer row needs a larger
  // buffer.
  char back[64];
  ASSERT_TRUE(CFStringGetCString(fromCString.get(), back, sizeof back, c.encoding));
  EXPECT_EQ(std::string(back), c.bytes);
}

// The refused UTF-8 rows each break a different rule: C3 lacks its second byte, C0 AF is a
// two-byte form of a character that fits in one, ED A0 80 encodes the surrogate D800, and 80
// continues nothing.
INSTANTIATE_TEST_SUITE_P(
    Encodings, StringDecode,
    testing::Values(
        DecodeCase{"AsciiPlain", kCFStringEncodingASCII, "Preview", true, u"Preview"},
        DecodeCase{"AsciiRefusesHighBytes", kCFStringEncodingASCII, "caf\xC3\xA9", false, u""},
        DecodeCase{"Utf8TwoAndThreeBytes", kCFStringEncodingUTF8, "caf\xC3\xA9 \xE2\x82\xAC", true,
                   u"caf\u00E9 \u20AC"},
        DecodeCase{"Utf8FourBytesIsSurrogatePair", kCFStringEncodingUTF8, "\xF0\x9F\x98\x80", true, u"\U0001F600"},
        DecodeCase{"Utf8Truncated", kCFStringEncodingUTF8, "ab\xC3", false, u""},
        DecodeCase{"Utf8Overlong", kCFStringEncodingUTF8, "\xC0\xAF", false, u""},
        DecodeCase{"Utf8EncodedSurrogate", kCFStringEncodingUTF8, "\xED\xA0\x80", false, u""},
        DecodeCase{"Utf8StrayContinuation", kCFStringEncodingUTF8, "a\x80", false, u""},
        DecodeCase{"MacRomanLetters", kCFStringEncodingMacRoman, "\x80\x8E\xA7", true, u"\u00C4\u00E9\u00DF"},
        DecodeCase{"MacRomanSymbols", kCFStringEncodingMacRoman, "\xA5\xD0\xF0", true, u"\u2022\u2013\uF8FF"}),
    [](const testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.name); });

TEST(String, MacRomanHighHalfRoundTripsThroughDistinctCharacters) {
  LeakCheck leaks;
  std::string bytes;
  // The counter is an int because an unsigned byte could never exceed 0xFF and the loop would not
  // end.
  for (int b = 0x80; b <= 0xFF; ++b) bytes += static_cast<char>(b);
  CFRef<CFStringRef> string(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), bytes.size(),
                                                    kCFStringEncodingMacRoman, false));
  ASSERT_NE(string.get(), nullptr);
  const std::u16string units = Units(string.get());
  ASSERT_EQ(units.size(), 128u);
  // 128 distinct characters mean that no two bytes share one, without which the way back to bytes
  // would be ambiguous.
  EXPECT_EQ(std::set<char16_t>(units.begin(), units.end()).size(), 128u);
  for (char16_t unit : units) EXPECT_GE(unit, 0x80) << "byte maps into ASCII";

  std::string back(128, '\0');
  CFIndex used = 0;
  EXPECT_EQ(CFStringGetBytes(string.get(), CFRangeMake(0, 128), kCFStringEncodingMacRoman, 0, false,
                             reinterpret_cast<UInt8*>(back.data()), 128, &used),
            128);
  EXPECT_EQ(used, 128);
  EXPECT_EQ(back, bytes);
}

struct CutCase {
  const char* text;
  // Expected UTF-16 units converted, not bytes.
  CFIndex converted;
};

// The destination packet converts each name into a 30-byte buffer: at most 15
// UTF-16 units fit, and the used length is twice the units converted.
TEST(String, UnicodeBytesStopAtTheBufferAndReportWhatWasUsed) {
  LeakCheck leaks;
  const CutCase cases[] = {
      {"", 0}, {"Preview", 7}, {"ABCDEFGHIJKLMNO", 15}, {"ABCDEFGHIJKLMNOP", 15}, {"lkeyScanClipboard", 15}};
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.text);
    CFRef<CFStringRef> string(Str(c.text));
    const CFIndex length = CFStringGetLength(string.get());
    UInt8 buffer[30];
    // A fill pattern that the ASCII texts never produce, so the last loop can spot any write past
    // the used length.
    std::memset(buffer, 0xEE, sizeof buffer);
    // Starts at -1 so that a call that fails to set it is noticed, above all for the empty text,
    // where 0 is expected.
    CFIndex used = -1;
    // The range is cut to the length because a range past the end converts nothing. For the 17
    // units of the last text, 30 / 2 = 15 fit.
    const CFIndex converted = CFStringGetBytes(string.get(), CFRangeMake(0, std::min<CFIndex>(length, 30)),
                                               kCFStringEncodingUnicode, 0, false, buffer, sizeof buffer, &used);
    EXPECT_EQ(converted, c.converted);
    EXPECT_EQ(used, 2 * c.converted);
    for (CFIndex i = 0; i < converted; ++i) {
      EXPECT_EQ(buffer[2 * i], static_cast<UInt8>(c.text[i]));  // host order: little-endian here
      // The texts are ASCII, so the high byte of each unit is zero.
      EXPECT_EQ(buffer[2 * i + 1], 0);
    }
    for (CFIndex i = used; i < 30; ++i) EXPECT_EQ(buffer[i], 0xEE) << "wrote beyond the used length";
  }
}

TEST(String, GetBytesConvertsWholeCharactersOnly) {
  LeakCheck leaks;
  CFRef<CFStringRef> string(Str("a\xC3\xA9\xF0\x9F\x98\x80"));  // a, é, one character outside the BMP
  ASSERT_EQ(CFStringGetLength(string.get()), 4);                // the last character counts as two units
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D, and its lower ten bits,
  // 0x200, give DE00.
  EXPECT_EQ(CFStringGetCharacterAtIndex(string.get(), 2), 0xD83D);
  EXPECT_EQ(CFStringGetCharacterAtIndex(string.get(), 3), 0xDE00);

  // The characters take 1, 2 and 4 bytes. With 2 bytes only the first fits; with 6 the last needs
  // a seventh. That character is two units, so the converted count goes from 2 straight to 4.
  struct Case {
    CFIndex maxBufLen;
    CFIndex converted;
    CFIndex used;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1}, {3, 2, 3}, {6, 2, 3}, {7, 4, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBufLen);
    UInt8 buffer[8];
    CFIndex used = -1;
    EXPECT_EQ(
        CFStringGetBytes(string.get(), CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, buffer, c.maxBufLen, &used),
        c.converted);
    EXPECT_EQ(used, c.used);
  }
  CFIndex needed = 0;
  // A null buffer measures: all 4 units count as converted and needed receives 1 + 2 + 4 = 7
  // bytes.
  EXPECT_EQ(CFStringGetBytes(string.get(), CFRangeMake(0, 4), kCFStringEncodingUTF8, 0, false, nullptr, 0, &needed), 4);
  EXPECT_EQ(needed, 7);
}

TEST(String, GetBytesHonoursTheRangeAndTheExternalByteOrderMark) {
  LeakCheck leaks;
  CFRef<CFStringRef> string(Str("Preview.app"));
  char16_t units[8] = {};
  CFIndex used = 0;
  // Range (7, 4) is ".app". The mark adds one unit to the output, so used is (1 + 4) * 2 = 10
  // bytes, while the result counts only the 4 units taken from the string.
  EXPECT_EQ(CFStringGetBytes(string.get(), CFRangeMake(7, 4), kCFStringEncodingUnicode, 0, true,
                             reinterpret_cast<UInt8*>(units), sizeof units, &used),
            4);
  EXPECT_EQ(used, 10);
  EXPECT_EQ(std::u16string(units, 5), u"\uFEFF.app");
  // The string has 11 units and 7 + 5 = 12. The range is refused as a whole and not shortened.
  EXPECT_EQ(CFStringGetBytes(string.get(), CFRangeMake(7, 5), kCFStringEncodingUnicode, 0, false,
                             reinterpret_cast<UInt8*>(units), sizeof units, &used),
            0)
      << "a range beyond the end converts nothing";
}

TEST(String, LossByteReplacesWhatTheEncodingLacksOrEndsTheConversion) {
  LeakCheck leaks;
  // The literal is split because a hex escape takes all hex digits that follow, and "b" would be
  // read as part of \xAC.
  CFRef<CFStringRef> string(
      Str("a\xE2\x82\xAC"
          "b"));  // a € b
  UInt8 buffer[8] = {};
  CFIndex used = 0;
  // One loss byte stands for the whole character, not for each of its three UTF-8 bytes.
  EXPECT_EQ(CFStringGetBytes(string.get(), CFRangeMake(0, 3), kCFStringEncodingASCII, '?', false, buffer, 8, &used), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), used), "a?b");
  // A loss byte of 0 means no replacement, so conversion stops before the second character and
  // keeps what was already done.
  EXPECT_EQ(CFStringGetBytes(string.get(), CFRangeMake(0, 3), kCFStringEncodingASCII, 0, false, buffer, 8, &used), 1);
  EXPECT_EQ(used, 1);
}

TEST(String, GetCStringNeedsRoomForTheZeroAndEveryCharacter) {
  LeakCheck leaks;
  CFRef<CFStringRef> string(Str("FRSX"));
  // Four letters and the closing zero fit exactly, so a size of 4 is one too small.
  char buffer[5];
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_FALSE(CFStringGetCString(string.get(), buffer, 4, kCFStringEncodingMacRoman));
  EXPECT_EQ(buffer[0], 'z') << "changed the buffer on failure";
  ASSERT_TRUE(CFStringGetCString(string.get(), buffer, 5, kCFStringEncodingMacRoman));
  EXPECT_STREQ(buffer, "FRSX");

  CFRef<CFStringRef> accented(Str("\xC3\xA9t\xC3\xA9"));
  char out[16];
  // There is room enough, but ASCII has no é. Unlike CFStringGetBytes, this call takes no loss
  // byte and fails as a whole.
  EXPECT_FALSE(CFStringGetCString(accented.get(), out, sizeof out, kCFStringEncodingASCII));
  ASSERT_TRUE(CFStringGetCString(accented.get(), out, sizeof out, kCFStringEncodingUTF8));
  EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
  // Null is a permitted answer here, so callers need CFStringGetCString to fall back on.
  EXPECT_EQ(CFStringGetCStringPtr(accented.get(), kCFStringEncodingUTF8), nullptr);
}

TEST(String, PrefixAndSuffixAreCaseSensitive) {
  LeakCheck leaks;
  // Covers an affix equal to the text, one longer than the text, and the empty affix, which counts
  // as both prefix and suffix of the empty text.
  struct Case {
    const char* text;
    const char* affix;
    bool prefix;
    bool suffix;
  } cases[] = {{"Preview.app", ".app", false, true},
               {"Preview.APP", ".app", false, false},
               {".app", ".app", true, true},
               {"app", ".app", false, false},
               {"Preview.app", "Pre", true, false},
               {"Preview.app", "pre", false, false},
               {"", "", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix);
    CFRef<CFStringRef> text(Str(c.text));
    CFRef<CFStringRef> affix(Str(c.affix));
    EXPECT_EQ(CFStringHasPrefix(text.get(), affix.get()), c.prefix);
    EXPECT_EQ(CFStringHasSuffix(text.get(), affix.get()), c.suffix);
  }
}

TEST(String, CompareHonoursCaseAndLocalizedOptions) {
  LeakCheck leaks;
  // Without options code units decide: "P" (0x50) sorts before "p" (0x70), and "a" (0x61) after
  // "B" (0x42). Localized order looks at letters first, so alpha precedes Beta, and an accent only
  // breaks a tie: été follows ete but still precedes Zeta. Options combine with a bitwise or.
  struct Case {
    const char* a;
    const char* b;
    CFStringCompareFlags options;
    CFComparisonResult expected;
  } cases[] = {
      {"Preview", "preview", 0, kCFCompareLessThan},
      {"Preview", "preview", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"Preview", "Preview", 0, kCFCompareEqualTo},
      {"Image", "Preview", 0, kCFCompareLessThan},
      {"alpha", "Beta", 0, kCFCompareGreaterThan},
      {"alpha", "Beta", kCFCompareLocalized, kCFCompareLessThan},
      {"Beta", "Zeta", kCFCompareLocalized, kCFCompareLessThan},
      {"Zeta", "alpha", kCFCompareLocalized, kCFCompareGreaterThan},
      {"\xC3\xA9t\xC3\xA9", "ete", kCFCompareLocalized, kCFCompareGreaterThan},
      {"\xC3\xA9t\xC3\xA9", "Zeta", kCFCompareLocalized, kCFCompareLessThan},
      {"PREVIEW", "preview", kCFCompareLocalized | kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"abc", "abcd", 0, kCFCompareLessThan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " options " + std::to_string(c.options));
    CFRef<CFStringRef> a(Str(c.a));
    CFRef<CFStringRef> b(Str(c.b));
    EXPECT_EQ(CFStringCompare(a.get(), b.get(), c.options), c.expected);
  }
}

TEST(String, MutableStringAppendsAndItsCopiesAreIndependent) {
  LeakCheck leaks;
  CFRef<CFMutableStringRef> text(CFStringCreateMutable(nullptr, 0));
  CFStringAppendCString(text.get(), "Image", kCFStringEncodingASCII);
  CFStringAppendCString(text.get(), "\xFF", kCFStringEncodingASCII);  // refused: not ASCII
  CFStringAppend(text.get(), CFSTR(" Editor"));
  EXPECT_EQ(platform::Utf8(text.get()), "Image Editor");

  // Both copies are made before the text changes again, so they must keep the shorter content.
  CFRef<CFStringRef> frozen(CFStringCreateCopy(nullptr, text.get()));
  CFRef<CFMutableStringRef> copy(CFStringCreateMutableCopy(nullptr, 0, text.get()));
  // Source and target are the same object. The contents must be taken as they were before the
  // call, giving the text exactly twice.
  CFStringAppend(text.get(), text.get());
  EXPECT_EQ(platform::Utf8(text.get()), "Image EditorImage Editor");
  EXPECT_EQ(platform::Utf8(frozen.get()), "Image Editor");
  EXPECT_EQ(platform::Utf8(copy.get()), "Image Editor");

  CFRef<CFStringRef> middle(CFStringCreateWithSubstring(nullptr, frozen.get(), CFRangeMake(6, 6)));
  EXPECT_EQ(platform::Utf8(middle.get()), "Editor");
  // The text has 12 units and 6 + 7 = 13, so the substring is refused with null and not cut short.
  EXPECT_EQ(CFStringCreateWithSubstring(nullptr, frozen.get(), CFRangeMake(6, 7)), nullptr);

  // Copying an immutable string may share it; either way it stays equal.
  CFRef<CFStringRef> again(CFStringCreateCopy(nullptr, frozen.get()));
  EXPECT_TRUE(CFEqual(again.get(), frozen.get()));
  // again comes from an immutable string and copy is mutable, yet equal text must hash alike.
  EXPECT_EQ(CFHash(again.get()), CFHash(copy.get()));
}

TEST(String, ConstantStringsAreInternedAndImmortal) {
  LeakCheck leaks;
  CFStringRef first = CFSTR("ApplicationList");
  EXPECT_EQ(first, CFSTR("ApplicationList"));
  const CFIndex count = CFGetRetainCount(first);
  // These releases have no matching retain. They would destroy an ordinary string, but a constant
  // must keep its count and stay readable.
  CFRelease(first);
  CFRelease(first);
  EXPECT_EQ(CFGetRetainCount(first), count);
  EXPECT_EQ(platform::Utf8(first), "ApplicationList");

  CFRef<CFStringRef> made(Str("ApplicationList"));
  // made is created at run time with the same text, and it must match the constant in equality,
  // hash and type.
  EXPECT_TRUE(CFEqual(made.get(), first));
  EXPECT_EQ(CFHash(made.get()), CFHash(first));
  EXPECT_EQ(CFGetTypeID(first), CFStringGetTypeID());

  // Threads asking for the same new literal at once all get one object.
  std::vector<CFStringRef> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = CFSTR("InternedFromManyThreads"); });
  }
  // All threads must have finished before seen is read.
  for (auto& thread : threads) thread.join();
  for (CFStringRef string : seen) EXPECT_EQ(string, seen[0]);
}

TEST(String, CharactersAndHelpersRoundTrip) {
  LeakCheck leaks;
  // "H", "é" and one surrogate pair: three characters in four units.
  const UniChar units[] = {0x48, 0xE9, 0xD83D, 0xDE00};
  CFRef<CFStringRef> string(CFStringCreateWithCharacters(nullptr, units, 4));
  EXPECT_EQ(platform::Utf8(string.get()), "H\xC3\xA9\xF0\x9F\x98\x80");
  CFRef<CFStringRef> back(platform::CreateString(platform::Utf8(string.get())));
  EXPECT_TRUE(CFEqual(back.get(), string.get()));
  // Invalid UTF-8 still gives a string, with a replacement character.
  CFRef<CFStringRef> repaired(platform::CreateString("a\xFF"));
  // CreateString repairs bad input, whereas Str gives null for it.
  EXPECT_EQ(Units(repaired.get()), u"a\uFFFD");

  // A BOM in an external UTF-16 representation is not part of the text.
  const char16_t external[] = {0xFEFF, u'o', u'k'};
  // The last argument marks the bytes as an external representation. Of the 6 bytes passed, the
  // first 2 are consumed as the byte order mark and 2 units remain.
  CFRef<CFStringRef> fromExternal(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(external),
                                                          sizeof external, kCFStringEncodingUnicode, true));
  EXPECT_EQ(Units(fromExternal.get()), u"ok");
}

TEST(String, ShowPrintsTheText) {
  LeakCheck leaks;
  CFRef<CFStringRef> string(Str("Brevock Kestrio"));
  testing::internal::CaptureStderr();
  CFShow(string.get());
  // A string prints as bare text and a newline, without the type name and braces that numbers,
  // dates and data show.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Brevock Kestrio\n");
}

}  // namespace
