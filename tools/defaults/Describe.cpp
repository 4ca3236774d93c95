/*
 * Turns Core Foundation property-list values into the text and type names that the tool prints,
 * and searches them for a word. Describe prints a top-level string or date bare and passes other
 * values to Nested, which recurses through dictionaries and arrays and leaves numbers, data and
 * strings to small text helpers. Contains walks the same containers on its own. Nothing is kept
 * between calls, and values are only borrowed, so the caller must keep them alive during a call.
 */
#include "Describe.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "CFText.h"

namespace defaults {
namespace {

std::string Indent(int level) { return std::string(static_cast<size_t>(level) * 4, ' '); }

// An empty string is not plain, so Quoted shows it as a pair of quotes rather than as nothing.
// Dots, hyphens and underscores also force quotes: abc1 stays bare, com.example does not.
bool IsPlain(std::u16string_view units) {
  if (units.empty()) return false;
  return std::all_of(units.begin(), units.end(), [](char16_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A string as it appears inside a collection: bare when it is letters and
// digits only, else quoted with escapes that the old-style reader takes
// back (other than ASCII as \Uxxxx, one per UTF-16 unit).
std::string Quoted(CFStringRef string) {
  std::u16string units(static_cast<size_t>(CFStringGetLength(string)), u'\0');
  CFStringGetCharacters(string, CFRangeMake(0, static_cast<CFIndex>(units.size())),
                        reinterpret_cast<UniChar*>(units.data()));
  if (IsPlain(units)) return Utf8(string);
  std::string out = "\"";
  for (char16_t c : units) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // Backslash, U, four digits and the terminator take seven of these bytes, as a UTF-16
          // unit never exceeds ffff. U+1F600 is two units and comes out as \Ud83d\Ude00.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\U%04x", static_cast<unsigned>(c));
          out += escaped;
        }
    }
  }
  return out + "\"";
}

// Reads the number by the kind it is stored as. A float of 5.0 prints as 5, so only TypeName tells
// it from an integer.
std::string NumberText(CFNumberRef number) {
  char buffer[64];
  if (CFNumberIsFloatType(number)) {
    double value = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &value);
    // The shortest text that reads back as the same double.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminator, so the text has to end at result.ptr.
    return std::string(buffer, result.ptr);
  }
  // Values above 2^63 - 1, such as 18446744073709551615, do not fit the signed read further down.
  if (CFNumberGetType(number) == kPlatformNumberUInt64Type) {
    UInt64 value = 0;
    CFNumberGetValue(number, kPlatformNumberUInt64Type, &value);
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
    return buffer;
  }
  SInt64 value = 0;
  CFNumberGetValue(number, kCFNumberSInt64Type, &value);
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  return buffer;
}

std::string DataText(CFDataRef data) {
  const UInt8* bytes = CFDataGetBytePtr(data);
  CFIndex length = CFDataGetLength(data);
  std::string out = "<";
  for (CFIndex i = 0; i < length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    // The space goes before bytes 4, 8 and so on, so none trails: five bytes give <0a1b2c3d 4e>,
    // and empty data gives <>.
    if (i > 0 && i % 4 == 0) out += " ";
    out += hex;
  }
  return out + ">";
}

// Pairs each key, as UTF-8, with its value. Keys must be CF strings. The values are not retained,
// so the result must not outlive the dictionary.
std::vector<std::pair<std::string, CFTypeRef>> SortedEntries(CFDictionaryRef dictionary) {
  CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<std::string, CFTypeRef>> entries;
  for (size_t i = 0; i < keys.size(); ++i) {
    entries.emplace_back(Utf8(static_cast<CFStringRef>(keys[i])), values[i]);
  }
  // Comparing UTF-8 bytes gives code point order, so the output does not depend on the
  // dictionary's own order, and B comes before a.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// The description of a value inside a collection at that nesting level. A
// collection starts with its own indentation, which is what puts the
// well-known tool's nested braces further right than their contents.
std::string Nested(CFTypeRef value, int level) {
  CFTypeID type = CFGetTypeID(value);
  if (type == CFDictionaryGetTypeID()) {
    std::string out = Indent(level) + "{\n";
    for (const auto& [key, item] : SortedEntries(static_cast<CFDictionaryRef>(value))) {
      CFRef<CFStringRef> keyString(MakeString(key));
      out += Indent(level) + "    " + Quoted(keyString.get()) + " = " + Nested(item, level + 1) + ";\n";
    }
    return out + Indent(level) + "}";
  }
  if (type == CFArrayGetTypeID()) {
    const auto* array = static_cast<CFArrayRef>(value);
    CFIndex count = CFArrayGetCount(array);
    std::string out = Indent(level) + "(\n";
    for (CFIndex i = 0; i < count; ++i) {
      // An array under a key of the top dictionary is at level 1: its opening parenthesis follows
      // the equals sign and four more spaces, its elements sit at eight spaces, and its closing
      // parenthesis at four.
      out += Indent(level) + "    " + Nested(CFArrayGetValueAtIndex(array, i), level + 1);
      out += i + 1 < count ? ",\n" : "\n";
    }
    return out + Indent(level) + ")";
  }
  if (type == CFStringGetTypeID()) return Quoted(static_cast<CFStringRef>(value));
  if (type == CFDateGetTypeID()) {
    // The date text has spaces and colons, so Quoted puts it in quotes here, while Describe prints
    // it bare.
    CFRef<CFStringRef> text(MakeString(DateText(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)))));
    return Quoted(text.get());
  }
  if (type == CFNumberGetTypeID()) return NumberText(static_cast<CFNumberRef>(value));
  if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "1" : "0";
  if (type == CFDataGetTypeID()) return DataText(static_cast<CFDataRef>(value));
  return "\"<unsupported value>\"";
}

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters compare
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The value must not be null, since Nested asks for its type at once.
std::string Describe(CFTypeRef value) {
  if (IsA(value, CFStringGetTypeID())) return Utf8(static_cast<CFStringRef>(value));
  if (IsA(value, CFDateGetTypeID())) return DateText(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)));
  return Nested(value, 0);
}

const char* TypeName(CFTypeRef value) {
  CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) return "string";
  if (type == CFNumberGetTypeID()) return CFNumberIsFloatType(static_cast<CFNumberRef>(value)) ? "float" : "integer";
  if (type == CFBooleanGetTypeID()) return "boolean";
  if (type == CFDateGetTypeID()) return "date";
  if (type == CFDataGetTypeID()) return "data";
  if (type == CFArrayGetTypeID()) return "array";
  if (type == CFDictionaryGetTypeID()) return "dictionary";
  return "unknown";
}

std::string DateText(CFAbsoluteTime time) {
  // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, shown as 23:59:59,
  // where a plain cast would give 0.
  const double unixSeconds = std::floor(time + kCFAbsoluteTimeIntervalSince1970);
  std::tm utc{};
  char text[64];
  // Dates far outside the calendar years 1 to 9999 are shown as a number.
  if (std::fabs(unixSeconds) < 3e11) {
    // The bound above keeps this cast in range. NaN and infinities fail it and take the numeric
    // form below.
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    if (gmtime_r(&seconds, &utc) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc) > 0) {
      return text;
    }
  }
  std::snprintf(text, sizeof text, "%.17g seconds after 2001-01-01 00:00:00 +0000", time);
  return text;
}

bool TextContains(std::string_view text, std::string_view word) {
  // Without this, an empty word would not be found in an empty text, because the search would
  // return the start, which is also the end.
  if (word.empty()) return true;
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char a, char b) { return Lower(a) == Lower(b); }) != text.end();
}

// Stops at the first match. Numbers, dates, booleans and data never match, not even an empty word.
// The value must not be null.
bool Contains(CFTypeRef value, std::string_view word) {
  CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) return TextContains(Utf8(static_cast<CFStringRef>(value)), word);
  if (type == CFArrayGetTypeID()) {
    const auto* array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      if (Contains(CFArrayGetValueAtIndex(array, i), word)) return true;
    }
    return false;
  }
  if (type == CFDictionaryGetTypeID()) {
    for (const auto& [key, item] : SortedEntries(static_cast<CFDictionaryRef>(value))) {
      if (TextContains(key, word) || Contains(item, word)) return true;
    }
  }
  return false;
}

}  // namespace defaults
