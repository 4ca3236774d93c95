// Property lists between CF objects, libplist nodes and bytes: dates and
// unsigned integers kept exactly, the CFPropertyList calls on XML, binary and
// old-style text, and the old-style reader's errors.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "base/CFRef.h"
#include "prefs/CFPlist.h"
#include "prefs/Plist.h"
#include "prefs/PlistScalars.h"

using testing_support::LeakCheck;
namespace prefs = platform::prefs;

using platform::CFRef;

namespace {

// CFNumberCreate copies the value through the pointer, so the address of a parameter is enough.
// The caller owns the number returned, as with the other Create helpers here.
CFNumberRef Signed(SInt64 value) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value); }
CFNumberRef Unsigned(UInt64 value) { return CFNumberCreate(nullptr, kPlatformNumberUInt64Type, &value); }

// The standard callbacks retain the elements, so callers keep and release their own references
// after the array is made.
CFArrayRef Array(std::initializer_list<CFTypeRef> values) {
  std::vector<const void*> items(values.begin(), values.end());
  return CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
}

// Keys and values are collected in parallel vectors because CFDictionaryCreate pairs them by
// index. The dictionary retains both, so one object may also sit in another container.
CFDictionaryRef Dictionary(std::initializer_list<std::pair<CFTypeRef, CFTypeRef>> entries) {
  std::vector<const void*> keys, values;
  for (const auto& [key, value] : entries) {
    keys.push_back(key);
    values.push_back(value);
  }
  return CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                            &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

CFDataRef Bytes(std::string_view text) {
  return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()), static_cast<CFIndex>(text.size()));
}

// A null string gives "<null>" and one that cannot be converted gives "?", so a missing message
// and an unreadable one look different in a failed comparison.
std::string Text(CFTypeRef string) { return string == nullptr ? "<null>" : prefs::Utf8String(string).value_or("?"); }

// Parses through the public call; the error message, if any, in error.
CFPropertyListRef Parse(std::string_view text, std::string* error = nullptr) {
  CFRef<CFTypeRef> data(Bytes(text));
  // Starts at null so that the code below can tell whether a message was handed back.
  CFStringRef message = nullptr;
  CFPropertyListRef value =
      CFPropertyListCreateFromXMLData(nullptr, static_cast<CFDataRef>(data.get()), kCFPropertyListImmutable, &message);
  if (error != nullptr) *error = Text(message);
  // The message belongs to this function and is released even when the caller did not ask for the
  // text; otherwise a refused parse would leave an object behind.
  if (message != nullptr) CFRelease(message);
  return value;
}

// The length is passed explicitly because CFData bytes have no terminator. When nothing can be
// written the result is "<null>", which can still be streamed into a test message.
std::string Xml(CFPropertyListRef value) {
  CFRef<CFTypeRef> data(CFPropertyListCreateXMLData(nullptr, value));
  if (data.get() == nullptr) return "<null>";
  auto bytes = static_cast<CFDataRef>(data.get());
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)), CFDataGetLength(bytes));
}

struct ValueCase {
  const char* name;
  // A function rather than a finished object, so the value is created inside the running test,
  // after its LeakCheck. The caller owns what it returns.
  std::function<CFTypeRef()> make;
};

// Values whose exact form matters: dates with fractions and far from 2001,
// integers at both ends of the signed and unsigned ranges.
const ValueCase kExactValues[] = {
    {"fractional date", [] { return CFDateCreate(nullptr, 0.123456789); }},
    {"date in 2318", [] { return CFDateCreate(nullptr, 1e10); }},
    {"date in 1684", [] { return CFDateCreate(nullptr, -1e10); }},
    {"unsigned max", [] { return Unsigned(UINT64_MAX); }},
    {"2^63", [] { return Unsigned(UInt64{1} << 63); }},
    {"int64 min", [] { return Signed(INT64_MIN); }},
    {"minus one", [] { return Signed(-1); }},
    {"nested",
     [] {
       // 86400.5 is half a second past midnight on 2 January 2001. The same date goes into both
       // the inner array and the dictionary, and the local references are dropped on return while
       // the containers hold their own.
       CFRef<CFTypeRef> date(CFDateCreate(nullptr, 86400.5));
       CFRef<CFTypeRef> big(Unsigned(UINT64_MAX - 1));
       CFRef<CFTypeRef> inner(Array({date.get(), big.get()}));
       return Dictionary({{CFSTR("inner"), inner.get()}, {CFSTR("when"), date.get()}});
     }},
};

TEST(CFPlistTest, DatesAndIntegersConvertToNodesAndBackExactly) {
  // Declared before the CFRef objects, so it is destroyed after they have released theirs. The
  // other tests keep the same order.
  LeakCheck leaks;
  for (const ValueCase& c : kExactValues) {
    SCOPED_TRACE(c.name);
    CFRef<CFTypeRef> value(c.make());
    prefs::Plist node = prefs::PlistFromCF(value.get());
    ASSERT_NE(node, nullptr);
    CFRef<CFTypeRef> back(prefs::CFFromPlist(node.get()));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_TRUE(CFEqual(back.get(), value.get()));
    // The stored type is compared too, so a number that comes back equal but under another type
    // still fails. This covers a number at the root; those inside the nested case are checked by
    // CFEqual alone.
    if (CFGetTypeID(value.get()) == CFNumberGetTypeID()) {
      EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(back.get())),
                CFNumberGetType(static_cast<CFNumberRef>(value.get())));
    }
  }
}

TEST(CFPlistTest, XmlKeepsUnsignedIntegersAndWholeSecondDates) {
  LeakCheck leaks;
  CFRef<CFTypeRef> big(Unsigned(UINT64_MAX));
  CFRef<CFTypeRef> minusOne(Signed(-1));
  // Seconds from the start of 2001 in GMT: 8401 days of 86400 seconds, plus 11045 for 03:04:05,
  // give 2 January 2024. The early date is 36890 days before 2001. Both are whole because the date
  // text expected below has no place for a fraction.
  CFRef<CFTypeRef> date(CFDateCreate(nullptr, 725857445.0));
  CFRef<CFTypeRef> early(CFDateCreate(nullptr, -3187296000.0));
  CFRef<CFTypeRef> all(Dictionary({{CFSTR("big"), big.get()},
                                   {CFSTR("minus"), minusOne.get()},
                                   {CFSTR("date"), date.get()},
                                   {CFSTR("early"), early.get()}}));
  std::string xml = Xml(all.get());
  // Read as signed, the same 64 bits would be written as -1, which is why the dictionary holds
  // both numbers.
  EXPECT_NE(xml.find("<integer>18446744073709551615</integer>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<integer>-1</integer>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<date>2024-01-02T03:04:05Z</date>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<date>1900-01-01T00:00:00Z</date>"), std::string::npos) << xml;
  CFRef<CFTypeRef> back(Parse(xml));
  EXPECT_TRUE(CFEqual(back.get(), all.get()));
}

TEST(CFPlistTest, NodesWithTheSameBitsButAnotherSignAreNotEqual) {
  // All 64 bits are set in the three nodes. This one is expected to read as signed, minus one,
  // while the other two stand for 2^64 - 1.
  prefs::Plist minusOne(plist_new_uint(UINT64_MAX));
  prefs::Plist unsignedMax = prefs::NewUnsignedInteger(UINT64_MAX);
  // A second node with the same content, so that equality has to come from comparing values and
  // not from one shared pointer.
  prefs::Plist unsignedMaxAgain = prefs::NewUnsignedInteger(UINT64_MAX);
  EXPECT_FALSE(prefs::PlistEqual(minusOne.get(), unsignedMax.get()));
  EXPECT_TRUE(prefs::PlistEqual(unsignedMax.get(), unsignedMaxAgain.get()));
  EXPECT_FALSE(prefs::IntegerValueOf(minusOne.get())->isUnsigned);
  EXPECT_TRUE(prefs::IntegerValueOf(unsignedMax.get())->isUnsigned);
  EXPECT_FALSE(prefs::DateValue(unsignedMax.get()).has_value());
  // A quarter is exact in binary, so the comparison needs no tolerance. The negative value also
  // covers a fraction just before 2001.
  EXPECT_EQ(prefs::DateValue(prefs::NewDate(-0.25).get()), -0.25);
}

TEST(CFPlistTest, DatesThatAreNotFiniteAreRefused) {
  LeakCheck leaks;
  for (double time : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    CFRef<CFTypeRef> date(CFDateCreate(nullptr, time));
    EXPECT_EQ(prefs::PlistFromCF(date.get()), nullptr);
    EXPECT_EQ(CFPropertyListCreateXMLData(nullptr, date.get()), nullptr);
  }
}

// Old-style text and the XML property list it means.
struct TextCase {
  const char* oldStyle;
  // The value element alone; the test puts kXmlStart before it and the closing plist tag after it.
  const char* xml;
};

constexpr const char* kXmlStart = "<?xml version=\"1.0\"?><plist version=\"1.0\">";

// Some rules shown here are easy to break. An unquoted 1.5 stays a string. In escapes, \U takes
// hex digits and a bare backslash octal ones, so \101 is 65, the letter A. Spaces inside data are
// skipped: 0fA1 2b is the bytes 0F A1 2B, D6Er in base64. A comma may follow the last array
// element, a repeated key keeps its last value, and a leading byte order mark is ignored.
const TextCase kTextCases[] = {
    {"word", "<string>word</string>"},
    {"  1.5  ", "<string>1.5</string>"},
    {"\"two words\"", "<string>two words</string>"},
    {"\"esc \\\"q\\\" \\\\ \\n \\t \\U00e9 \\101\"", "<string>esc \"q\" \\ \n \t \xc3\xa9 A</string>"},
    {"\"\"", "<string></string>"},
    {"<0fA1 2b>", "<data>D6Er</data>"},
    {"<>", "<data></data>"},
    {"()", "<array/>"},
    {"(a, \"b c\", (d), )", "<array><string>a</string><string>b c</string><array><string>d</string></array></array>"},
    {"{}", "<dict/>"},
    {"{ a = 1; \"b c\" = { d = (x); }; a = 2; }",
     "<dict><key>a</key><string>2</string><key>b c</key><dict><key>d</key><array><string>x</string></array></dict>"
     "</dict>"},
    {"/* comment */ { // line comment\n k = v; /* inside */ }", "<dict><key>k</key><string>v</string></dict>"},
    {"\xEF\xBB\xBF{k=v;}", "<dict><key>k</key><string>v</string></dict>"},
};

TEST(PropertyListTest, OldStyleTextReadsAsTheSameValuesAsXml) {
  LeakCheck leaks;
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.oldStyle);
    std::string error;
    CFRef<CFTypeRef> fromText(Parse(c.oldStyle, &error));
    ASSERT_NE(fromText.get(), nullptr) << error;
    // The XML reader supplies the expected value, so a case passes when both readers agree,
    // whatever order the dictionary entries are in.
    CFRef<CFTypeRef> fromXml(Parse(std::string(kXmlStart) + c.xml + "</plist>", &error));
    ASSERT_NE(fromXml.get(), nullptr) << error;
    EXPECT_TRUE(CFEqual(fromText.get(), fromXml.get())) << Xml(fromText.get());
  }
}

TEST(PropertyListTest, MalformedOldStyleTextIsRefusedWithTheLine) {
  LeakCheck leaks;
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "there are no bytes"},
      {"   ", "line 1: there is no value"},
      {"a b", "line 1: unexpected text after the value"},
      {"{\n a = b\n}", "line 3: expected ';' after a dictionary entry"},
      {"{ a b; }", "line 1: expected '=' after a key"},
      {"{ (a) = b; }", "line 1: expected a key or '}', found '('"},
      {"{ a = ; }", "line 1: expected a value, found ';'"},
      {"(a b)", "line 1: expected ',' or ')' after an array element"},
      {"(a,,b)", "line 1: expected a value, found ','"},
      {"\n\n\"open", "line 3: a quoted string does not end"},
      {"<0g>", "line 1: data holds a character that is not a hex digit"},
      {"<abc>", "line 1: data holds an odd number of hex digits"},
      {"<ab", "line 1: data does not end with '>'"},
      {"{ a = b; /* open", "line 1: a comment does not end"},
      {"(", "line 1: the text ends too early"},
      {"\xff", "the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(Parse(c.text, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // Deep nesting is refused, not followed to the end of the stack.
  std::string deep(100000, '(');
  std::string error;
  EXPECT_EQ(Parse(deep, &error), nullptr);
  // The message matters as well as the refusal: a reader that reached the end of these brackets
  // would report that the text ends too early.
  EXPECT_EQ(error, "line 1: values are nested too deeply");
}

TEST(PropertyListTest, XmlAndBinaryOfAnyRootAreRead) {
  LeakCheck leaks;
  CFRef<CFTypeRef> array(Parse(std::string(kXmlStart) + "<array><integer>5</integer><true/></array></plist>"));
  ASSERT_NE(array.get(), nullptr);
  ASSERT_EQ(CFGetTypeID(array.get()), CFArrayGetTypeID());
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(array.get())), 2);

  // A binary list: { a = 2^64 - 1 (a sixteen-byte integer) }.
  const unsigned char binary[] = {
      'b',  'p',  'l',  'i',  's',  't',  '0',  '0',  0xD1, 0x01, 0x02, 0x51, 'a', 0x14, 0, 0, 0, 0, 0, 0, 0,   0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x0B, 0x0D, 0,    0,   0,    0, 0, 0, 1, 1, 0, 0,   0,
      0,    0,    0,    0,    3,    0,    0,    0,    0,    0,    0,    0,    0,   0,    0, 0, 0, 0, 0, 0, 0x1E};
  // The size is given because the bytes contain zeros; a view built from the pointer alone would
  // stop at the first one.
  CFRef<CFTypeRef> fromBinary(Parse(std::string_view(reinterpret_cast<const char*>(binary), sizeof binary)));
  ASSERT_NE(fromBinary.get(), nullptr);
  // A borrowed reference, valid while fromBinary holds the dictionary, so it is not wrapped in a
  // CFRef.
  auto value =
      static_cast<CFNumberRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(fromBinary.get()), CFSTR("a")));
  ASSERT_NE(value, nullptr);
  UInt64 back = 0;
  // CFNumberGetValue returns false when the conversion loses information, so the result is checked
  // as well as the value.
  EXPECT_TRUE(CFNumberGetValue(value, kPlatformNumberUInt64Type, &back));
  EXPECT_EQ(back, UINT64_MAX);

  std::string error;
  // The key has no value and the dict is never closed. Old-style data also begins with '<', so the
  // message below shows that the text was taken for XML and not for bad hex digits.
  EXPECT_EQ(Parse(std::string(kXmlStart) + "<dict><key>a</key></plist>", &error), nullptr);
  EXPECT_EQ(error, "the XML or binary property list is damaged");
}

}  // namespace
