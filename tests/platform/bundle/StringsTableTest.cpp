/*
 * Tests the parser for .strings tables, first with a list of named inputs and their exact results,
 * then with cut-off and random bytes. Every input goes through one helper that hands the raw bytes
 * to the parser. The result has two parts: the entries read, and a flag telling whether the input
 * was read without a fault. Entries found before a fault are kept, so the flag has to be checked
 * separately.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Seed.h"
#include "bundle/StringsTable.h"

namespace {

// Passes a view of the caller's bytes without copying them, so they must stay alive during the
// call. Taking a length rather than a terminator lets inputs contain zero bytes, as UTF-16 text
// does.
platform::StringsTable Parse(std::string_view bytes) {
  return platform::ParseStringsTable(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

using Entries = std::map<std::u16string, std::u16string>;

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct Case {
  const char* name;
  std::string input;
  Entries expected;
  bool complete;
};

// UTF-16 bytes with a byte-order mark, in either order.
std::string Utf16WithMark(std::u16string_view text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // Each unit becomes two bytes: U+00E9 gives 00 E9 in big-endian order and E9 00 in
  // little-endian. A character beyond U+FFFF is already two surrogate units here and gives four
  // bytes.
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

class StringsTableTest : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(StringsTableTest, Parses) {
  const Case& c = GetParam();
  platform::StringsTable table = Parse(c.input);
  EXPECT_EQ(table.entries, c.expected);
  EXPECT_EQ(table.complete, c.complete);
}

// Some results need a second look. The octal escape \101 is 65, the letter A, and an unknown
// escape such as \z keeps its letter. In the bytes C3 28 FF, C3 lacks its continuation byte and
// becomes U+FFFD, 28 survives as "(", and FF becomes another U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringsTableTest,
    testing::Values(
        Case{"Empty", "", {}, true}, Case{"OnlyComments", "/* a */ // b\n  /* c */", {}, true},
        Case{"Plain", "\"a\" = \"1\";\n\"b\"=\"2\";", {{u"a", u"1"}, {u"b", u"2"}}, true},
        Case{"Comments", "/* x = \"y\"; */\n\"a\" /* in */ = // line\n \"1\"; // end", {{u"a", u"1"}}, true},
        Case{"Escapes",
             R"("k" = "q\" b\\ n\n t\t a\' u\U00e9 x\u20AC o\101 z\z";)",
             {{u"k", u"q\" b\\ n\n t\t a' u\u00e9 x\u20AC oA zz"}},
             true},
        Case{"EscapedSurrogatePair", R"("k" = "\UD83D\UDE00";)", {{u"k", u"\U0001F600"}}, true},
        Case{"Utf8", "\"k\" = \"Grüße 😀\";", {{u"k", u"Grüße \U0001F600"}}, true},
        Case{"Utf8WithMark", "\xEF\xBB\xBF\"k\" = \"v\";", {{u"k", u"v"}}, true},
        Case{"Utf16LittleEndian",
             Utf16WithMark(u"\"k\" = \"Zwischenablage\";", false),
             {{u"k", u"Zwischenablage"}},
             true},
        Case{"Utf16BigEndian",
             Utf16WithMark(u"\"k\" = \"\u00e9\U0001F600\";", true),
             {{u"k", u"\u00e9\U0001F600"}},
             true},
        Case{"BareWordsAndKeyOnly",
             "key.one = value_1;\n\"alone\";",
             {{u"key.one", u"value_1"}, {u"alone", u"alone"}},
             true},
        Case{"LastSemicolonMissing", "\"a\" = \"1\";\n\"b\" = \"2\"\n", {{u"a", u"1"}, {u"b", u"2"}}, true},
        Case{"LaterEntryWins", "\"a\" = \"1\"; \"a\" = \"2\";", {{u"a", u"2"}}, true},
        Case{"InvalidUtf8BecomesReplacement", "\"k\" = \"\xC3\x28\xFF\";", {{u"k", u"\uFFFD(\uFFFD"}}, true},
        // Malformed input keeps what came before the fault.
        Case{"UnterminatedString", "\"a\" = \"1\";\n\"b\" = \"2", {{u"a", u"1"}}, false},
        Case{"UnterminatedComment", "\"a\" = \"1\"; /* never ends", {{u"a", u"1"}}, false},
        Case{"MissingEquals", "\"a\" = \"1\"; \"b\" \"2\"; \"c\" = \"3\";", {{u"a", u"1"}}, false},
        Case{"MissingSemicolonBetween", "\"a\" = \"1\" \"b\" = \"2\";", {{u"a", u"1"}}, false},
        Case{"Garbage", "{ \x01\x02 }", {}, false}, Case{"BackslashAtEnd", "\"a\" = \"\\", {}, false},
        Case{"OddUtf16Byte", Utf16WithMark(u"\"k\" = \"v\";", false) + "\x41", {{u"k", u"v"}}, true}),
    [](const testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

// Tables come from files anyone may edit; no input may crash the parser or
// read outside its bytes (run under AddressSanitizer to see the latter).
TEST(StringsTableRobustness, AnyBytesAndEveryPrefixParse) {
  // Four entries, with the keys a, b, d and f; "d" has no value of its own. A prefix can cut
  // through any escape or comment but can never yield more than these four.
  const std::string valid = "/* c */ \"a\" = \"x\\U00e9\\n\"; b = c; \"d\"; // e\n\"f\" = \"\\\"\\\\\\101\";";
  for (size_t length = 0; length <= valid.size(); ++length) {
    platform::StringsTable table = Parse(valid.substr(0, length));
    EXPECT_LE(table.entries.size(), 4u);
  }
  EXPECT_EQ(Parse(valid).entries.size(), 4u);
  EXPECT_TRUE(Parse(valid).complete);

  std::mt19937 random(testing_support::TestSeed(20261216));
  const std::string alphabet = "\"\\=;/*\n Uu0123456789abcdefAZ\xFF\xFE\xEF\xBB\xBF\xC3\xD8";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 64, '\0');
    for (char& byte : bytes) {
      // Even rounds use arbitrary bytes. Odd rounds draw from the characters of the syntax, which
      // get past the first token far more often.
      byte = (round % 2 == 0) ? static_cast<char>(random() & 0xFF) : alphabet[random() % alphabet.size()];
    }
    platform::StringsTable table = Parse(bytes);
    // A key without a value is stored as both, so one text may count twice: the 7 bytes of "alone"
    // with its quotes give 5 + 5 = 10 units, within the limit of 14.
    for (const auto& [key, value] : table.entries) EXPECT_LE(key.size() + value.size(), bytes.size() * 2);
  }
}
