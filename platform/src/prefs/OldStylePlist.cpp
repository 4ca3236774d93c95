/*
 * Turns old-style property-list text into Core Foundation objects by recursive descent. The entry
 * function drops a byte order mark, decodes the UTF-8 to UTF-16 and hands it to a reader, whose
 * methods all advance one shared scanner. Containers call back into the value reader with a
 * greater depth, and a null result unwinds the whole read, releasing whatever was built so far.
 * The error text is recorded where the problem is found, so it names the line the scanner had
 * reached.
 */
#include "prefs/OldStylePlist.h"

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>

#include <optional>
#include <vector>

#include "base/CFRef.h"
#include "cf/OldStyleText.h"
#include "cf/Strings.h"

namespace platform::prefs {
namespace {

// Deeper values do not occur in preferences; the limit also bounds the
// reader's recursion on hostile text.
constexpr int kMaxDepth = 128;

// The length is passed explicitly, so a zero unit inside the text does not end the string. The
// caller owns the result.
CFStringRef MakeString(const std::u16string& units) {
  return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()),
                                      static_cast<CFIndex>(units.size()));
}

class Reader {
 public:
  explicit Reader(std::u16string_view text) : scanner_(text) {}

  CFPropertyListRef ReadAll() {
    if (!Skip()) return nullptr;
    if (scanner_.AtEnd()) return Fail("there is no value");
    CFRef<CFTypeRef> value(ReadValue(0));
    if (!value || !Skip()) return nullptr;
    if (!scanner_.AtEnd()) return Fail("unexpected text after the value");
    // Ownership passes to the caller only here; on the earlier returns the CFRef releases the
    // value, so trailing text discards a complete value.
    return value.Release();
  }

  const std::string& error() const { return error_; }

 private:
  // Records the first problem, with its line; always null.
  std::nullptr_t Fail(const char* what) {
    if (error_.empty()) error_ = "line " + std::to_string(scanner_.Line()) + ": " + what;
    return nullptr;
  }

  // Reaching the end of the text counts as success, so callers must detect it themselves.
  bool Skip() {
    if (scanner_.SkipSpaceAndComments()) return true;
    Fail("a comment does not end");
    return false;
  }

  CFTypeRef ReadValue(int depth) {
    // The outermost value has depth 0, and strings and data are checked too: 129 nested arrays are
    // accepted if the innermost is empty, but a string inside it has depth 129 and is refused.
    if (depth > kMaxDepth) return Fail("values are nested too deeply");
    switch (scanner_.Peek()) {
      case '{':
        return ReadDictionary(depth);
      case '(':
        return ReadArray(depth);
      case '<':
        return ReadData();
      default:
        return ReadString("a value");
    }
  }

  CFStringRef ReadString(const char* expected) {
    // Tested first so that the message below has a real character to quote.
    if (scanner_.AtEnd()) return Fail("the text ends too early");
    const bool quoted = scanner_.Peek() == '"';
    std::optional<std::u16string> text = scanner_.ReadString();
    if (!text) {
      if (quoted) return Fail("a quoted string does not end");
      error_ = "line " + std::to_string(scanner_.Line()) + ": expected " + expected + ", found '" +
               EncodeUtf8(std::u16string(1, scanner_.Peek())) + "'";
      return nullptr;
    }
    return MakeString(*text);
  }

  CFTypeRef ReadDictionary(int depth) {
    scanner_.Consume('{');
    CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (;;) {
      if (!Skip()) return nullptr;
      if (scanner_.Consume('}')) return dictionary.Release();
      CFRef<CFStringRef> key(ReadString("a key or '}'"));
      if (!key || !Skip()) return nullptr;
      if (!scanner_.Consume('=')) return Fail("expected '=' after a key");
      if (!Skip()) return nullptr;
      CFRef<CFTypeRef> value(ReadValue(depth + 1));
      if (!value || !Skip()) return nullptr;
      if (!scanner_.Consume(';')) return Fail("expected ';' after a dictionary entry");
      // The dictionary retains the key and value, while the CFRefs drop their own references at
      // the end of each pass.
      CFDictionarySetValue(dictionary.get(), key.get(), value.get());
    }
  }

  CFTypeRef ReadArray(int depth) {
    scanner_.Consume('(');
    CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    if (!Skip()) return nullptr;
    if (scanner_.Consume(')')) return array.Release();
    for (;;) {
      CFRef<CFTypeRef> value(ReadValue(depth + 1));
      if (!value || !Skip()) return nullptr;
      CFArrayAppendValue(array.get(), value.get());
      if (scanner_.Consume(')')) return array.Release();
      if (!scanner_.Consume(',')) return Fail("expected ',' or ')' after an array element");
      if (!Skip()) return nullptr;
      // Checked after the comma to allow a trailing one: "(a, b,)" gives two elements.
      if (scanner_.Consume(')')) return array.Release();
    }
  }

  CFTypeRef ReadData() {
    scanner_.Consume('<');
    std::vector<UInt8> bytes;
    int high = -1;  // the first digit of a byte read so far
    for (;;) {
      // Skipping before each digit lets space or comments fall even between the two halves of a
      // byte: "<0 f>" is the single byte 0x0f.
      if (!Skip()) return nullptr;
      if (scanner_.Consume('>')) break;
      if (scanner_.AtEnd()) return Fail("data does not end with '>'");
      const int digit = HexDigitValue(scanner_.Peek());
      if (digit < 0) return Fail("data holds a character that is not a hex digit");
      scanner_.Consume(scanner_.Peek());
      if (high < 0) {
        high = digit;
      } else {
        // For "2b", high is 2 and digit is 11, so 2 << 4 | 11 gives 0x2b.
        bytes.push_back(static_cast<UInt8>(high << 4 | digit));
        high = -1;
      }
    }
    // A digit is still waiting for its partner, as after "<0fa>", where high is left at 10.
    if (high >= 0) return Fail("data holds an odd number of hex digits");
    return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
  }

  OldStyleScanner scanner_;
  std::string error_;
};

}  // namespace

CFPropertyListRef ParseOldStylePlist(std::string_view utf8, std::string& error) {
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  std::optional<std::u16string> text = DecodeUtf8(utf8);
  if (!text) {
    error = "the text is not valid UTF-8";
    return nullptr;
  }
  // The reader takes a view, so the decoded text stays in this scope until reading is done.
  Reader reader(*text);
  CFPropertyListRef value = reader.ReadAll();
  // On success the caller's error string is left as it was, so the null result, not the string,
  // signals failure.
  if (value == nullptr) error = reader.error();
  return value;
}

}  // namespace platform::prefs
