// The string semantics that the utility launcher's process test relies on.
#include <climits>
#include <regex>

#include "CocoaTestSupport.h"
#include "Sandbox.h"

using cocoa_test::PoolScope;
using cocoa_test::S;
using cocoa_test::StderrCapture;

namespace {

struct IntCase {
  const char* text;
  int value;
};

// Parsing skips leading blanks, takes one optional sign and then digits, and stops at the first
// other character, so " -12abc" gives -12. The sign must touch the digits: "- 3" gives 0. Only
// decimal is read, so "0x10" stops at the x and gives 0, and "007" gives 7. Values outside the int
// range stop at INT_MAX or INT_MIN instead of wrapping.
TEST(NSStringTest, IntValueReadsLeadingBlanksSignDigitsAndSaturates) {
  const IntCase cases[] = {
      {"0", 0},
      {"42", 42},
      {" 0", 0},
      {"   17", 17},
      {"\t\n 8", 8},
      {"-5", -5},
      {"+5", 5},
      {" -12abc", -12},
      {"9999", 9999},
      {"10000", 10000},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999", INT_MIN},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+ 3", 0},
      {"- 3", 0},
      {"0x10", 0},
      {"007", 7},
  };
  testing_support::LeakCheck leaks;
  {
    // The inner scope drains the pool before the leak check below; autoreleased strings would
    // otherwise still be alive when it counts.
    PoolScope pool;
    for (const IntCase& c : cases) EXPECT_EQ(S(c.text)->intValue(), c.value) << '"' << c.text << '"';
  }
  leaks.CheckNothingLeaked();
}

// The expected result of one search; a miss is NSNotFound with length 0.
struct RangeCase {
  const char* text;
  const char* searched;
  NSUInteger location;
  NSUInteger length;
};

// The second case resembles process list output: the header line takes 15 characters including its
// newline, and "  12 ?  " takes 8 more, so the match starts at 23. An empty search string counts
// as not found, not as a match at 0.
TEST(NSStringTest, RangeOfStringFindsTheFirstCaseSensitiveMatch) {
  const RangeCase cases[] = {
      {"Brevock Printer Utility", "Brevock Printer", 0, 15},
      {"  PID TTY  CMD\n  12 ?  Brevock Printer Utility\n", "Brevock Printer", 23, 15},
      {"Brevock Printer and Brevock Printer", "Brevock Printer", 0, 15},
      {"brevock printer", "Brevock Printer", NSNotFound, 0},
      {"Brevock Printe", "Brevock Printer", NSNotFound, 0},
      {"", "Brevock Printer", NSNotFound, 0},
      {"anything", "", NSNotFound, 0},
  };
  PoolScope pool;
  for (const RangeCase& c : cases) {
    NSRange range = S(c.text)->rangeOfString(S(c.searched));
    EXPECT_EQ(range.location, c.location) << c.text;
    EXPECT_EQ(range.length, c.length) << c.text;
  }
  // Searching for nil is a miss as well, not an error.
  EXPECT_EQ(S("abc")->rangeOfString(nil).location, static_cast<NSUInteger>(NSNotFound));
}

// The value fits in a 32-bit int, so a not-found location survives being written as text and read
// back with intValue, as the next test does.
TEST(NSStringTest, NotFoundIsTheSigned32BitMaximum) { EXPECT_EQ(static_cast<long long>(NSNotFound), 2147483647LL); }

TEST(NSStringTest, RangeTextFormAndItsParsedParts) {
  struct Case {
    NSRange range;
    const char* text;
    int location;
    int length;
  };
  const Case cases[] = {
      {NSMakeRange(0, 15), "{0, 15}", 0, 15},
      {NSMakeRange(9999, 15), "{9999, 15}", 9999, 15},
      {NSMakeRange(NSNotFound, 0), "{2147483647, 0}", INT_MAX, 0},
  };
  PoolScope pool;
  for (const Case& c : cases) {
    NSString* text = NSStringFromRange(c.range);
    EXPECT_STREQ(text->UTF8String(), c.text);
    // The way the process test takes the form apart: cut the braces, split at
    // the comma, read each part as an integer.
    NSString* inner = text->substringFromIndex(1)->substringToIndex(text->length() - 2);
    NSArray* parts = inner->componentsSeparatedByString(S(","));
    ASSERT_EQ(parts->count(), 2u);
    // Splitting at the comma alone leaves the second part as " 15"; it still reads as 15 because
    // intValue skips leading blanks.
    EXPECT_EQ(static_cast<NSString*>(parts->objectAtIndex(0))->intValue(), c.location);
    EXPECT_EQ(static_cast<NSString*>(parts->objectAtIndex(1))->intValue(), c.length);
  }
}

// An index equal to the length, here 6, gives an empty tail, and so does any larger one. For
// substringToIndex, an index past the end gives the whole string. Callers can therefore cut at
// computed positions without checking the length first.
TEST(NSStringTest, SubstringsClampIndexesPastTheEnd) {
  PoolScope pool;
  NSString* text = S("abcdef");
  EXPECT_STREQ(text->substringFromIndex(2)->UTF8String(), "cdef");
  EXPECT_STREQ(text->substringToIndex(2)->UTF8String(), "ab");
  EXPECT_STREQ(text->substringFromIndex(6)->UTF8String(), "");
  EXPECT_STREQ(text->substringFromIndex(60)->UTF8String(), "");
  EXPECT_STREQ(text->substringToIndex(60)->UTF8String(), "abcdef");
  EXPECT_STREQ(text->substringToIndex(0)->UTF8String(), "");
}

// The number of parts is always one more than the number of separators: ",a,,b," has four commas
// and gives five parts, three of them empty. Empty text gives one empty part, not an empty array.
// A separator of several characters is matched as a whole.
TEST(NSStringTest, ComponentsKeepEmptyParts) {
  struct Case {
    const char* text;
    const char* separator;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"a,b", ",", {"a", "b"}},   {"a", ",", {"a"}}, {"", ",", {""}}, {",a,,b,", ",", {"", "a", "", "b", ""}},
      {"a::b", "::", {"a", "b"}},
  };
  PoolScope pool;
  for (const Case& c : cases) {
    NSArray* parts = S(c.text)->componentsSeparatedByString(S(c.separator));
    // A fatal check, since the loop below indexes both lists by the expected size.
    ASSERT_EQ(parts->count(), c.parts.size()) << c.text;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(static_cast<NSString*>(parts->objectAtIndex(i))->UTF8String(), c.parts[i]) << c.text;
    }
  }
}

TEST(NSStringTest, AsciiDecodingGivesOneCharacterPerByte) {
  PoolScope pool;
  const char bytes[] = "ab\xC3\xA9\xFF Brevock Printer";
  // The terminating zero of the literal is left out, so it does not become a character.
  NSData* data = NSData::dataWithBytes(bytes, sizeof bytes - 1);
  auto* text = static_cast<NSString*>(NSString::alloc()->initWithData(data, NSASCIIStringEncoding)->autorelease());
  ASSERT_NE(text, nil);
  // Each byte from 0x80 up is one replacement character, so offsets in the
  // text are the offsets in the bytes.
  EXPECT_EQ(text->length(), sizeof bytes - 1);
  // Two letters, three high bytes and a space come first, which puts the match at 6.
  EXPECT_EQ(text->rangeOfString(S("Brevock Printer")).location, 6u);
  // Each replacement character, U+FFFD, takes three bytes in UTF-8, so byte offsets hold for the
  // decoded text but not for its UTF8String.
  EXPECT_STREQ(text->substringToIndex(5)->UTF8String(), "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Empty data decodes to an empty string, not nil, so a search in it simply finds nothing. In UTF-8
// the five bytes of the sample make four characters, as C3 A9 is a single one.
TEST(NSStringTest, DecodingEmptyDataAndOtherEncodings) {
  testing_support::LeakCheck leaks;
  {
    PoolScope pool;
    auto* empty = static_cast<NSString*>(
        NSString::alloc()->initWithData(NSData::dataWithBytes(nullptr, 0), NSASCIIStringEncoding)->autorelease());
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_EQ(empty->rangeOfString(S("Brevock Printer")).location, static_cast<NSUInteger>(NSNotFound));
    const char utf8[] = "caf\xC3\xA9";
    auto* decoded = static_cast<NSString*>(
        NSString::alloc()->initWithData(NSData::dataWithBytes(utf8, 5), NSUTF8StringEncoding)->autorelease());
    EXPECT_EQ(decoded->length(), 4u);
    const char broken[] = "\xC3";
    // C3 opens a two-byte sequence that never ends, so decoding fails. The caller gets nil and has
    // nothing to release, so the failing initializer must free the allocated object itself; the
    // leak check below covers that.
    EXPECT_EQ(NSString::alloc()->initWithData(NSData::dataWithBytes(broken, 1), NSUTF8StringEncoding), nil);
    EXPECT_EQ(NSString::alloc()->initWithData(NSData::dataWithBytes(utf8, 5), 99), nil);
  }
  leaks.CheckNothingLeaked();
}

// Ordering goes by character code, so "B" (0x42) comes before "a" (0x61), and a longer string
// comes after its own prefix. Comparing with nil gives false even for an empty string.
TEST(NSStringTest, EqualityAndOrder) {
  PoolScope pool;
  EXPECT_TRUE(S("Brevock")->isEqualToString(S("Brevock")));
  EXPECT_TRUE(S("Brevock")->isEqualToString(NSSTR("Brevock")));
  EXPECT_FALSE(S("Brevock")->isEqualToString(S("brevock")));
  EXPECT_FALSE(S("")->isEqualToString(nil));
  EXPECT_TRUE(S("")->isEqualToString(NSSTR("")));
  EXPECT_EQ(S("a")->compare(S("b")), NSOrderedAscending);
  EXPECT_EQ(S("b")->compare(S("a")), NSOrderedDescending);
  EXPECT_EQ(S("a")->compare(S("a")), NSOrderedSame);
  EXPECT_EQ(S("B")->compare(S("a")), NSOrderedAscending);
  EXPECT_EQ(S("ab")->compare(S("a")), NSOrderedDescending);
}

TEST(NSStringTest, ConstantStringsAreSharedAndPermanent) {
  testing_support::LeakCheck leaks;
  NSString* a = NSSTR("a constant for this test");
  // Compares pointers, not text: the same constant must yield the same object.
  EXPECT_EQ(a, NSSTR("a constant for this test"));
  // These releases match no retain; on an ordinary string they would free it, but a constant must
  // ignore them and stay readable.
  a->release();
  a->release();
  EXPECT_STREQ(a->UTF8String(), "a constant for this test");
  leaks.CheckNothingLeaked();
}

TEST(NSArrayTest, ObjectsUpToNilAndTheirDescription) {
  testing_support::LeakCheck leaks;
  {
    PoolScope pool;
    // The nil ends the list, so the last string is not stored and the count is 3. It is still
    // created as an argument, and the pool releases it.
    NSArray* array = NSArray::arrayWithObjects(NSSTR("-e"), S("tell application \"X\""), S("plain_word1"), nil, S("x"));
    ASSERT_EQ(array->count(), 3u);
    EXPECT_EQ(array->objectAtIndex(0), NSSTR("-e"));
    // An index past the end gives nil.
    EXPECT_EQ(array->objectAtIndex(3), nil);
    // Strings are quoted in the description unless they are plain words, so "-e" gets quotes and
    // plain_word1 does not. Quotes inside a string are escaped with a backslash.
    EXPECT_STREQ(array->description()->UTF8String(),
                 "(\n    \"-e\",\n    \"tell application \\\"X\\\"\",\n    plain_word1\n)");
    EXPECT_STREQ(NSArray::arrayWithObjects(nil)->description()->UTF8String(), "(\n)");
  }
  leaks.CheckNothingLeaked();
}

TEST(NSObjectTest, PoolsReleaseWhatWasAutoreleasedAndInnerPoolsFirst) {
  testing_support::LeakCheck leaks;
  NSString* kept = nullptr;
  {
    PoolScope outer;
    kept = S("kept");
    // This extra reference lets the string outlive the pool: the count is 2 here, falls to 1 when
    // the pool drains, and the release at the end frees it.
    kept->retain();
    EXPECT_EQ(kept->retainCount(), 2u);
    // An inner pool that is never drained by itself goes with the outer one.
    NSAutoreleasePool::alloc()->init();
    // These objects land in the undrained inner pool, so they are freed only if draining the outer
    // pool drains the inner one too.
    S("inner");
    NSArray::arrayWithObjects(S("a"), S("b"), nil);
  }
  EXPECT_EQ(kept->retainCount(), 1u);
  kept->release();
  leaks.CheckNothingLeaked();
}

TEST(NSLogTest, WritesStampProgramPidAndFormattedText) {
  PoolScope pool;
  StderrCapture capture;
  NSLog(NSSTR(">>>> %s"), "Z417-Z619 Series");
  // The cast gives the variadic call a real pointer argument; a nil object prints as (null).
  NSLog(NSSTR("args = %@"), static_cast<NSArray*>(nil));
  NSLog(NSSTR(" %@ %d"), S("launchd"), 1);
  // Covers the long, unsigned, hexadecimal and character forms, an escaped percent sign, and %q,
  // which is not supported and is printed unchanged.
  NSLog(NSSTR("%ld|%lu|%x|%c|%%|%q"), -7L, 7UL, 255u, 'z');
  // Reading ends the capture, so it has to follow the last NSLog.
  std::string text = capture.Text();
  std::string pid = std::to_string(getpid());
  // Matches date, time with milliseconds, program name and process id in brackets. The digits vary
  // between runs, so only their pattern is checked.
  std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + std::string(program_invocation_short_name) +
                       R"(\[)" + pid + R"(\] )";
  EXPECT_TRUE(std::regex_search(text, std::regex("^" + prefix + ">>>> Z417-Z619 Series\n"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(prefix + R"(args = \(null\)\n)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(prefix + " launchd 1\n"))) << text;
  // A plain search, because | would mean alternation in a regular expression.
  EXPECT_NE(text.find("-7|7|ff|z|%|%q\n"), std::string::npos) << text;
}

}  // namespace
