/*
 * Turns the value arguments of a command line into Core Foundation objects. ParseValue is the
 * entry for a whole value: it sends -array and -dict to the two collection parsers, typed pairs to
 * ParseScalar, and a lone word to ParseTextValue, which may read it as property-list text. Failure
 * is a null result with a message in problem, and the parsers stop at the first one, so no partly
 * filled collection is returned. Helpers that return raw CF references give the caller ownership,
 * which the CFRef wrappers take over.
 */
#include "Values.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <strings.h>
#include <vector>

namespace defaults {
namespace {

bool IsScalarFlag(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kFlags = {"-string", "-int",     "-integer", "-float",
                                                             "-bool",   "-boolean", "-date",    "-data"};
  return std::ranges::find(kFlags, word) != kFlags.end();
}

// ParseScalar refuses these words, so a collection cannot be an element of another one on the
// command line.
bool IsCollectionFlag(std::string_view word) {
  return word == "-array" || word == "-array-add" || word == "-dict" || word == "-dict-add";
}

// An integer in the range a property list holds: -2^63 to 2^64 - 1.
CFNumberRef ParseInteger(std::string_view text) {
  const char* end = text.data() + text.size();
  SInt64 value = 0;
  // The signed read comes first, so only values above 2^63 - 1 are stored as unsigned.
  // 18446744073709551615 fails here as out of range and passes below; -9223372036854775809 fails
  // both, because the unsigned read takes no minus sign. Each read must use up the whole text, so
  // 12abc is refused.
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (!text.empty() && error == std::errc() && stop == end) {
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
  }
  UInt64 big = 0;
  auto [bigStop, bigError] = std::from_chars(text.data(), end, big);
  if (!text.empty() && bigError == std::errc() && bigStop == end) {
    return CFNumberCreate(kCFAllocatorDefault, kPlatformNumberUInt64Type, &big);
  }
  return nullptr;
}

CFNumberRef ParseReal(const std::string& text) {
  if (text.empty()) return nullptr;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // When nothing could be converted, end is still at the start of the non-empty text, so the first
  // test catches that as well as trailing characters. ERANGE refuses 1e999, and isfinite refuses
  // the words inf and nan, which strtod accepts.
  if (*end != '\0' || errno == ERANGE || !std::isfinite(value)) return nullptr;
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
}

CFTypeRef ParseBoolean(const std::string& text) {
  for (const char* yes : {"true", "yes", "1"}) {
    // The constant is retained so that the caller owns a reference, as with the parsers that
    // create an object, and can release the result in the same way.
    if (strcasecmp(text.c_str(), yes) == 0) return CFRetain(kCFBooleanTrue);
  }
  for (const char* no : {"false", "no", "0"}) {
    if (strcasecmp(text.c_str(), no) == 0) return CFRetain(kCFBooleanFalse);
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits, with spaces between them and <> around them allowed.
CFDataRef ParseData(std::string_view text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  std::vector<UInt8> bytes;
  // Holds the first digit of a byte until its second one arrives; -1 means none is waiting.
  int high = -1;
  for (char c : text) {
    // Spaces are skipped wherever they stand, even between the two digits of a byte. Other white
    // space is refused by HexValue.
    if (c == ' ') continue;
    int digit = HexValue(c);
    if (digit < 0) return nullptr;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<UInt8>(high << 4 | digit));
      high = -1;
    }
  }
  // A digit left over means an odd count: 0a1b 2 is refused, while 0a1b 2c gives three bytes. No
  // digits at all give empty data.
  if (high >= 0) return nullptr;
  return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that the leap day comes last and month lengths follow one
  // formula. January and February therefore belong to the year before: 2024-01-02 is day 307 of
  // year 2023, counting from 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era is 400 years, or 146097 days, and 719468 moves day 0 to 1970-01-01. For 2024-01-02 this
  // is 5 * 146097 + 8707 - 719468 = 19724.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The month must be 1 to 12, as it indexes the table; ParseDate checks it first. February has 29
// days in 2000 and 2024, but 28 in 1900.
unsigned DaysInMonth(int year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly count digits at pos.
std::optional<int> Digits(std::string_view text, size_t& pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The position moves only on success, so a failed read leaves it where it was.
  pos += count;
  return value;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The XML start that a fragment such as "<integer>5</integer>" is read in.
constexpr std::string_view kXmlStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";

// Such text is already a whole document and must not be wrapped in kXmlStart again.
bool StartsXmlDocument(std::string_view text) {
  return text.starts_with("<?xml") || text.starts_with("<!DOCTYPE") || text.starts_with("<plist");
}

// Text typed as a value: property-list text when it looks like one, else the
// text itself as a string. Null with a problem when it looks like a property
// list but is not one.
CFRef<CFTypeRef> ParseTextValue(const std::string& text, std::string& problem) {
  // Leading white space is skipped only to choose how to read the text. The parsers and the string
  // fallback get the text as typed, spaces included.
  const size_t start = text.find_first_not_of(" \t\n\r");
  const std::string_view trimmed =
      start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
  if (!trimmed.empty()) {
    const char first = trimmed.front();
    if (first == '{' || first == '(') return ParsePropertyListText(text, problem);
    if (first == '<') {
      // "<0a1b 2c>" is old-style data; "<integer>5</integer>" an XML
      // fragment, read inside a whole XML property list.
      const std::string_view inside = trimmed.substr(1, trimmed.find('>') - 1);
      const bool data = inside.find_first_not_of("0123456789abcdefABCDEF \t\n") == std::string_view::npos;
      // A lone <> counts as data too, since it has no character outside the hex set. A tag such as
      // <date> or <dict> has letters beyond f and so goes on to the XML reading.
      if (data || StartsXmlDocument(trimmed)) return ParsePropertyListText(text, problem);
      return ParsePropertyListText(std::string(kXmlStart) + text + "</plist>", problem);
    }
    if (first == '"') {
      // A quoted string is read as one; text that only starts with a quote
      // stays as typed.
      std::string ignored;
      // The failure message goes to a throwaway string, so that problem stays unset when the text
      // is then taken as a plain string.
      CFRef<CFTypeRef> quoted = ParsePropertyListText(text, ignored);
      if (quoted) return quoted;
    }
  }
  // Numbers and words such as true end up here as strings; another type needs its flag, as in -int
  // 5.
  CFRef<CFTypeRef> string(MakeString(text));
  if (!string) problem = "the value is not valid UTF-8";
  return string;
}

// One scalar starting at args[pos]: a typed pair or a plain string. Moves pos
// past it.
CFRef<CFTypeRef> ParseScalar(std::span<const std::string> args, size_t& pos, std::string& problem) {
  // The position must be inside args. The collection parsers call this in a loop and rely on it to
  // move on after each success: with -int 5 b, it goes from 0 to 2 and then to 3.
  const std::string& word = args[pos];
  if (IsCollectionFlag(word)) {
    problem =
        "arrays and dictionaries cannot be nested on the command line; write such a value as property-list "
        "text, e.g. '( a, { b = c; } )'";
    return CFRef<CFTypeRef>();
  }
  // A word that is no flag is kept exactly as typed, unlike in ParseTextValue: an element written
  // as { a = b; } stays a string, and so does an unknown word such as -foo.
  if (!IsScalarFlag(word)) {
    ++pos;
    CFRef<CFTypeRef> string(MakeString(word));
    if (!string) problem = "the value is not valid UTF-8";
    return string;
  }
  if (pos + 1 >= args.size()) {
    problem = word + " needs a value";
    return CFRef<CFTypeRef>();
  }
  // The word after a flag is its value even when it looks like a flag itself, so -string -int
  // gives the string -int.
  const std::string& text = args[pos + 1];
  pos += 2;
  CFRef<CFTypeRef> value;
  const char* expected = nullptr;
  if (word == "-string") {
    value = CFRef<CFTypeRef>(MakeString(text));
    expected = "valid UTF-8";
  } else if (word == "-int" || word == "-integer") {
    value = CFRef<CFTypeRef>(ParseInteger(text));
    expected = "an integer from -9223372036854775808 to 18446744073709551615";
  } else if (word == "-float") {
    value = CFRef<CFTypeRef>(ParseReal(text));
    expected = "a finite number";
  } else if (word == "-bool" || word == "-boolean") {
    value = CFRef<CFTypeRef>(ParseBoolean(text));
    expected = "true, false, yes, no, 1 or 0";
  } else if (word == "-date") {
    std::optional<CFAbsoluteTime> time = ParseDate(text);
    if (time) value = CFRef<CFTypeRef>(CFDateCreate(kCFAllocatorDefault, *time));
    expected = "a date such as 2024-01-02, 2024-01-02T03:04:05Z or \"2024-01-02 03:04:05 +0000\"";
  } else {
    value = CFRef<CFTypeRef>(ParseData(text));
    expected = "hex digits, two for each byte, such as 0a1b2c";
  }
  // The branches above only fill in value and expected, so a failed conversion of any type is
  // reported here.
  if (!value) problem = word + " takes " + expected + ", not \"" + text + "\"";
  return value;
}

}  // namespace

// Takes a date alone, which means midnight UTC, or a date and time with an optional zone; without
// a zone the time is UTC. The fields have fixed widths, so 2024-1-2 is refused, as is second 60.
std::optional<CFAbsoluteTime> ParseDate(std::string_view text) {
  size_t pos = 0;
  auto year = Digits(text, pos, 4);
  if (!year || *year < 1 || !Expect(text, pos, '-')) return std::nullopt;
  auto month = Digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !Expect(text, pos, '-')) return std::nullopt;
  auto day = Digits(text, pos, 2);
  // The month has been checked by now, so DaysInMonth can be asked for it; this refuses
  // 2023-02-29.
  if (!day || *day < 1 || static_cast<unsigned>(*day) > DaysInMonth(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offsetMinutes = 0;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    ++pos;
    auto h = Digits(text, pos, 2);
    if (!h || *h > 23 || !Expect(text, pos, ':')) return std::nullopt;
    auto m = Digits(text, pos, 2);
    if (!m || *m > 59 || !Expect(text, pos, ':')) return std::nullopt;
    auto s = Digits(text, pos, 2);
    if (!s || *s > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    second = *s;
    if (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos < text.size()) {
      if (text[pos] == 'Z') {
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = Digits(text, pos, 2);
        if (!oh || *oh > 23) return std::nullopt;
        // The result is ignored because the colon is optional: +0100 and +01:00 mean the same.
        Expect(text, pos, ':');
        auto om = Digits(text, pos, 2);
        if (!om || *om > 59) return std::nullopt;
        offsetMinutes = sign * (*oh * 60 + *om);
      } else {
        return std::nullopt;
      }
    }
  }
  // Text left over after a complete date makes the whole input invalid.
  if (pos != text.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted to get UTC: 03:04:05 +0100 is 02:04:05 UTC.
  const int64_t unixSeconds =
      days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - int64_t{offsetMinutes} * 60;
  // CF counts from 2001-01-01, which is 978307200 seconds after 1970: midnight on 2024-01-02 is
  // 1704153600 - 978307200 = 725846400.
  return static_cast<double>(unixSeconds) - kCFAbsoluteTimeIntervalSince1970;
}

// Reads scalars up to the end of args; no arguments give an empty array.
CFRef<CFMutableArrayRef> ParseArrayElements(std::span<const std::string> args, std::string& problem) {
  CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  for (size_t pos = 0; pos < args.size();) {
    CFRef<CFTypeRef> element = ParseScalar(args, pos, problem);
    if (!element) return CFRef<CFMutableArrayRef>();
    // The array retains the element, so the local reference can be dropped at the end of each
    // round.
    CFArrayAppendValue(array.get(), element.get());
  }
  return array;
}

// Reads pairs of a key and a scalar: a 1 b -int 2 gives the string 1 for a and the number 2 for b.
// No arguments give an empty dictionary.
CFRef<CFMutableDictionaryRef> ParseDictionaryEntries(std::span<const std::string> args, std::string& problem) {
  CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (size_t pos = 0; pos < args.size();) {
    // A key is taken as typed, so a word such as -int in this place is a key and not a flag.
    CFRef<CFStringRef> key(MakeString(args[pos]));
    if (!key) {
      problem = "a key is not valid UTF-8";
      return CFRef<CFMutableDictionaryRef>();
    }
    if (++pos >= args.size()) {
      problem = "the key " + args[pos - 1] + " has no value";
      return CFRef<CFMutableDictionaryRef>();
    }
    CFRef<CFTypeRef> value = ParseScalar(args, pos, problem);
    if (!value) return CFRef<CFMutableDictionaryRef>();
    // Setting replaces, so the last value wins when a key is repeated.
    CFDictionarySetValue(dictionary.get(), key.get(), value.get());
  }
  return dictionary;
}

CFRef<CFTypeRef> ParseValue(std::span<const std::string> args, std::string& problem) {
  if (args.empty()) {
    problem = "write needs a value";
    return CFRef<CFTypeRef>();
  }
  const std::string& first = args[0];
  // A collection takes the rest of the arguments, so the check for leftovers below is not needed.
  // Release hands the reference over to the more general type, and a null from a failed parse
  // stays null.
  if (first == "-array") return CFRef<CFTypeRef>(ParseArrayElements(args.subspan(1), problem).Release());
  if (first == "-dict") return CFRef<CFTypeRef>(ParseDictionaryEntries(args.subspan(1), problem).Release());
  CFRef<CFTypeRef> value;
  size_t pos = 1;
  if (IsScalarFlag(first) || IsCollectionFlag(first)) {
    pos = 0;
    // A collection flag that gets this far is sent on only for ParseScalar's refusal message.
    value = ParseScalar(args, pos, problem);
  } else if (first.size() > 1 && first[0] == '-' && std::isalpha(static_cast<unsigned char>(first[1]))) {
    problem = "unknown value type " + first;
    return CFRef<CFTypeRef>();
  } else {
    value = ParseTextValue(first, problem);
  }
  // Testing value first keeps the message of a failed parse. With -int 5 6 the position is 2 of 3,
  // so the 6 is reported.
  if (value && pos != args.size()) {
    problem = "unexpected argument after the value: " + args[pos];
    return CFRef<CFTypeRef>();
  }
  return value;
}

// Reads old-style text as well as XML, which is why ParseTextValue can send both here. The result
// is immutable.
CFRef<CFTypeRef> ParsePropertyListText(std::string_view text, std::string& problem) {
  CFRef<CFDataRef> bytes(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                      static_cast<CFIndex>(text.size())));
  CFStringRef error = nullptr;
  CFRef<CFTypeRef> value(
      CFPropertyListCreateFromXMLData(kCFAllocatorDefault, bytes.get(), kCFPropertyListImmutable, &error));
  if (!value) {
    // The caller owns the error string, so it is wrapped to be released; it may be null, and then
    // a fixed word stands in.
    CFRef<CFStringRef> message(error);
    problem = "not a property list (" + (message ? Utf8(message.get()) : std::string("unreadable")) + ")";
  }
  return value;
}

}  // namespace defaults
