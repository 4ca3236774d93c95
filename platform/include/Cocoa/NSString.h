// Strings over CFString: immutable sequences of UTF-16 code units. Lengths and
// ranges count code units.
#pragma once

#include <Cocoa/NSObject.h>
#include <CoreFoundation/CFString.h>

#include <string>

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding {
  NSASCIIStringEncoding = 1,
  NSUTF8StringEncoding = 4,
};

struct NSRange {
  NSUInteger location;
  NSUInteger length;
};
inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) { return NSRange{location, length}; }
// "{location, length}", e.g. "{2147483647, 0}"; owned by the release pool.
NSString* NSStringFromRange(NSRange range);

class NSString : public NSObject {
 public:
  static NSString* alloc();
  // The empty string.
  NSString* init() override;
  // The bytes decoded in the encoding; nil (and the string released) for an
  // encoding other than NSASCIIStringEncoding and NSUTF8StringEncoding, or
  // bytes that are not valid UTF-8. In NSASCIIStringEncoding every byte is one
  // character: bytes from 0x80 up, which ASCII does not define, each become
  // U+FFFD, so the rest of the text keeps its character offsets.
  NSString* initWithData(NSData* data, NSStringEncoding encoding);
  // The UTF-8 text, or nil for null or invalid text.
  static NSString* stringWithCString(const char* cString);
  static NSString* stringWithUTF8String(const char* text) { return stringWithCString(text); }
  // A new string holding its own reference to the CF string; nil for null.
  static NSString* stringWithCFString(CFStringRef string);
  // @"text": one permanent string per literal text.
  static NSString* constantString(const char* utf8);

  NSUInteger length();
  // The first occurrence, compared code unit by code unit; {NSNotFound, 0}
  // when there is none or the searched-for string is empty or nil.
  NSRange rangeOfString(NSString* searched);
  // An index past the end is taken as the end (the platform raises instead;
  // nothing here can catch that).
  NSString* substringFromIndex(NSUInteger from);
  NSString* substringToIndex(NSUInteger to);
  // The parts between the occurrences of separator; a string without one gives
  // one part, and empty parts are kept.
  NSArray* componentsSeparatedByString(NSString* separator);
  // Leading white space skipped, an optional sign, then decimal digits; 0 when
  // no digit follows; INT_MAX or INT_MIN when the number does not fit.
  int intValue();
  BOOL isEqualToString(NSString* other);
  // Code unit by code unit; a nil argument orders before every string.
  NSComparisonResult compare(NSString* other);
  // The text as UTF-8, valid as long as the string.
  const char* UTF8String();
  // The CF string itself, borrowed.
  CFStringRef CFString() const { return string_; }

  NSString* description() override { return this; }
  BOOL isEqual(NSObject* other) override;

 protected:
  ~NSString() override;

 private:
  friend class NSObject;
  NSString() = default;
  CFStringRef string_ = nullptr;
  std::string utf8_;
  bool haveUtf8_ = false;
};

// @"text" of the platform.
#define NSSTR(text) NSString::constantString("" text "")

// Writes "<date> <time> <program>[<pid>] <text>" to standard error and the
// text to the system log. The format knows %@ (an object's description,
// "(null)" for nil), %s, %c, %d, %i, %u, %x, %X with the length modifiers l
// and ll, and %%.
void NSLog(NSString* format, ...);
