// NSString over CFString, ranges and the formatter.
#include <Cocoa/NSArray.h>
#include <Cocoa/NSData.h>
#include <Cocoa/NSString.h>

#include <climits>
#include <map>
#include <mutex>
#include <string>

#include "base/CFRef.h"
#include "cf/Strings.h"
#include "cocoa/Format.h"

namespace platform::cocoa {

// The length is passed explicitly, so zero units inside the text are kept. The result holds its
// own reference to the CFString, and the local one is dropped on return.
NSString* MakeString(std::u16string_view text) {
  CFRef<CFStringRef> string(CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                                         static_cast<CFIndex>(text.size())));
  return NSString::stringWithCFString(string.get());
}

namespace {

std::string Description(NSObject* object) {
  if (object == nullptr) return "(null)";
  NSString* text = object->description();
  return text == nullptr ? "(null)" : text->UTF8String();
}

}  // namespace

// Walks the UTF-8 bytes of the format and takes one argument for each conversion it knows. Flags,
// widths and precisions aren't among them: for "%5d" the default case copies "%5", the 'd' follows
// as plain text, and the unread argument goes to the next conversion.
std::string FormatText(NSString* format, va_list arguments) {
  if (format == nullptr) return {};
  std::string spec = format->UTF8String();
  std::string out;
  for (size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] != '%') {
      out += spec[i];
      continue;
    }
    // Remembers where the '%' stood, so that an unknown or unfinished conversion can be copied as
    // written, with any 'l' after it.
    size_t start = i++;
    int longs = 0;
    while (i < spec.size() && spec[i] == 'l') ++longs, ++i;
    // The format ended inside a conversion, as in "50%" or "%l"; the rest is kept literally.
    if (i >= spec.size()) {
      out.append(spec, start);
      break;
    }
    char conversion = spec[i];
    switch (conversion) {
      case '%':
        out += '%';
        break;
      case '@':
        out += Description(va_arg(arguments, NSObject*));
        break;
      case 's': {
        const char* text = va_arg(arguments, const char*);
        out += text == nullptr ? "(null)" : text;
        break;
      }
      case 'c':
        // A char passed through variable arguments arrives as an int, so it must be read as one.
        out += static_cast<char>(va_arg(arguments, int));
        break;
      case 'd':
      case 'i':
        // The number of 'l's picks the type to read. It has to match what the caller passed, or
        // this argument and those after it are misread.
        if (longs == 0) out += std::to_string(va_arg(arguments, int));
        else if (longs == 1) out += std::to_string(va_arg(arguments, long));
        else out += std::to_string(va_arg(arguments, long long));
        break;
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long value = longs == 0   ? va_arg(arguments, unsigned)
                                   : longs == 1 ? va_arg(arguments, unsigned long)
                                                : va_arg(arguments, unsigned long long);
        if (conversion == 'u') {
          out += std::to_string(value);
        } else {
          const char* digits = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          std::string hex;
          // Digits come out lowest first and go in at the front: 26 gives 'a', then '1', so "1a".
          // The test at the end lets zero print as "0".
          do {
            hex.insert(hex.begin(), digits[value % 16]);
            value /= 16;
          } while (value != 0);
          out += hex;
        }
        break;
      }
      default:
        // Not a conversion this formatter knows: kept as written, consuming no argument.
        out.append(spec, start, i - start + 1);
        break;
    }
  }
  return out;
}

}  // namespace platform::cocoa

using platform::cocoa::MakeString;

NSString* NSStringFromRange(NSRange range) {
  std::string text = "{" + std::to_string(range.location) + ", " + std::to_string(range.length) + "}";
  return NSString::stringWithCString(text.c_str());
}

NSString* NSString::alloc() { return Allocate<NSString>(); }

NSString* NSString::init() {
  string_ = CFSTR("");
  return this;
}

NSString::~NSString() { CFRelease(string_); }

// The encodings treat bad input differently: for ASCII each byte from 0x80 up becomes U+FFFD,
// while for UTF-8 one invalid sequence makes the whole call return null. Other encodings give null
// as well. Null or empty data gives an empty string.
NSString* NSString::initWithData(NSData* data, NSStringEncoding encoding) {
  std::string_view bytes;
  if (data != nullptr && data->length() > 0) {
    bytes = std::string_view(static_cast<const char*>(data->bytes()), data->length());
  }
  std::u16string text;
  if (encoding == NSASCIIStringEncoding) {
    text.reserve(bytes.size());
    for (char byte : bytes) {
      // As a signed char, a byte from 0x80 up would be negative and pass the test below.
      auto code = static_cast<unsigned char>(byte);
      text += code < 0x80 ? static_cast<char16_t>(code) : u'\uFFFD';
    }
  } else if (encoding == NSUTF8StringEncoding) {
    std::optional<std::u16string> decoded = platform::DecodeUtf8(bytes);
    if (!decoded) {
      release();
      return nullptr;
    }
    text = std::move(*decoded);
  } else {
    release();
    return nullptr;
  }
  string_ = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                         static_cast<CFIndex>(text.size()));
  return this;
}

NSString* NSString::stringWithCFString(CFStringRef string) {
  if (string == nullptr) return nullptr;
  NSString* result = Allocate<NSString>();
  // This reference balances the CFRelease in the destructor; the caller keeps its own.
  result->string_ = static_cast<CFStringRef>(CFRetain(string));
  result->autorelease();
  return result;
}

NSString* NSString::stringWithCString(const char* cString) {
  if (cString == nullptr) return nullptr;
  platform::CFRef<CFStringRef> string(CFStringCreateWithCString(nullptr, cString, kCFStringEncodingUTF8));
  if (!string) return nullptr;
  return stringWithCFString(string.get());
}

// Equal texts share one permanent object, which is created under the lock at first use and then
// found in the map. The argument must not be null.
NSString* NSString::constantString(const char* utf8) {
  static std::mutex mutex;
  // Never destroyed: constant strings stay valid (and reachable) while other
  // static objects are torn down at exit.
  static auto* const strings = new std::map<std::string, NSString*, std::less<>>;
  std::lock_guard lock(mutex);
  auto found = strings->find(std::string_view(utf8));
  if (found != strings->end()) return found->second;
  NSString* result = Allocate<NSString>();
  result->string_ = PlatformMakeConstantString(utf8);
  result->MakePermanent();
  strings->emplace(utf8, result);
  return result;
}

// Counts UTF-16 code units, so a character outside the basic plane counts as two. The ranges and
// indexes of the other methods use the same unit.
NSUInteger NSString::length() { return static_cast<NSUInteger>(CFStringGetLength(string_)); }

// Finds the first exact match of code units; searching "key=value" for "=" gives {3, 1}.
NSRange NSString::rangeOfString(NSString* searched) {
  NSRange none = NSMakeRange(NSNotFound, 0);
  if (searched == nullptr) return none;
  std::u16string text = platform::Utf16(string_);
  std::u16string pattern = platform::Utf16(searched->string_);
  // An empty pattern would match at 0, so it is reported as not found here.
  if (pattern.empty()) return none;
  size_t at = text.find(pattern);
  if (at == std::u16string::npos) return none;
  return NSMakeRange(at, pattern.size());
}

NSString* NSString::substringFromIndex(NSUInteger from) {
  CFIndex length = CFStringGetLength(string_);
  // Limits the index before the signed conversion, since a huge unsigned value would turn
  // negative, and then to the length. For a string of length 5, index 9 becomes 5 and the result
  // is empty.
  CFIndex start = std::min<CFIndex>(static_cast<CFIndex>(std::min<NSUInteger>(from, LONG_MAX)), length);
  platform::CFRef<CFStringRef> part(CFStringCreateWithSubstring(nullptr, string_, CFRangeMake(start, length - start)));
  return stringWithCFString(part.get());
}

NSString* NSString::substringToIndex(NSUInteger to) {
  CFIndex length = CFStringGetLength(string_);
  // Clamped in the same way, so an index past the end, NSNotFound included, gives the whole
  // string.
  CFIndex end = std::min<CFIndex>(static_cast<CFIndex>(std::min<NSUInteger>(to, LONG_MAX)), length);
  platform::CFRef<CFStringRef> part(CFStringCreateWithSubstring(nullptr, string_, CFRangeMake(0, end)));
  return stringWithCFString(part.get());
}

// Gives one part more than there are separators and keeps empty parts: "a,,b" split at "," gives
// "a", "" and "b". With a null or empty separator the array holds just this string.
NSArray* NSString::componentsSeparatedByString(NSString* separator) {
  std::u16string text = platform::Utf16(string_);
  std::u16string between = separator == nullptr ? std::u16string() : platform::Utf16(separator->string_);
  std::vector<id> parts;
  if (between.empty()) {
    parts.push_back(this);
  } else {
    size_t start = 0;
    while (true) {
      size_t at = text.find(between, start);
      if (at == std::u16string::npos) break;
      parts.push_back(MakeString(std::u16string_view(text).substr(start, at - start)));
      // Continues behind the separator, so matches never overlap.
      start = at + between.size();
    }
    parts.push_back(MakeString(std::u16string_view(text).substr(start)));
  }
  return NSArray::arrayWithObjects(parts.data(), parts.size());
}

// Skips leading blanks, accepts one sign and reads digits up to the first other character. Text
// without digits gives 0, and values outside the range of int are clamped to its limits.
int NSString::intValue() {
  std::u16string text = platform::Utf16(string_);
  size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r') || c == u'\u00A0'; };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulated as a negative number, whose range reaches INT_MIN.
  long long value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    if (saturated) continue;
    // "42" goes through -4 to -42.
    value = value * 10 - (text[i] - u'0');
    // Checking after each digit keeps value far from the limits of long long: it was at least
    // INT_MIN before the step, so one more digit can't overflow it.
    if (value < INT_MIN) saturated = true;
  }
  if (saturated) return negative ? INT_MIN : INT_MAX;
  // "2147483648" ends at exactly INT_MIN without saturating. It is valid only with a minus sign,
  // so without one it becomes INT_MAX.
  if (!negative) return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
  return static_cast<int>(value);
}

BOOL NSString::isEqualToString(NSString* other) {
  return other != nullptr && CFStringCompare(string_, other->string_, 0) == kCFCompareEqualTo;
}

NSComparisonResult NSString::compare(NSString* other) {
  // Null sorts before any string.
  if (other == nullptr) return NSOrderedDescending;
  // The cast works because both enumerations use -1, 0 and 1 for less, equal and greater.
  return static_cast<NSComparisonResult>(CFStringCompare(string_, other->string_, 0));
}

// Converts at the first call and keeps the result, so the pointer stays valid as long as this
// object. Callers that outlive the release pool must copy the text.
const char* NSString::UTF8String() {
  if (!haveUtf8_) {
    utf8_ = platform::Utf8(string_);
    haveUtf8_ = true;
  }
  return utf8_.c_str();
}

// An object of another class is never equal, and neither is null, for which dynamic_cast gives
// null.
BOOL NSString::isEqual(NSObject* other) {
  auto* string = dynamic_cast<NSString*>(other);
  return string != nullptr && isEqualToString(string);
}
