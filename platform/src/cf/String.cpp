/*
 * Implements the CFString C functions and the platform's UTF-8 and UTF-16 helpers on one object
 * type that holds UTF-16 code units. Incoming bytes are decoded to UTF-16 before an object is
 * made, and CFStringGetBytes turns the text back into bytes. Lengths, indexes and ranges count
 * code units, so a character above U+FFFF takes two. The C functions that read or change text
 * resolve their refs through Get or GetMutable and check for null first. The MacRoman table, the
 * constant strings and the per-thread collators are built on first use and then kept.
 */
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "cf/Ref.h"
#include "cf/Strings.h"

namespace {

// A string's text is kept as UTF-16 code units; immutable and mutable strings
// share the class and the type id.
struct StringObject : CFObject {
  StringObject(std::u16string content, bool mutableString, CFIndex limit)
      : CFObject(TypeID()), text(std::move(content)), isMutable(mutableString), maxLength(limit) {}

  static CFTypeID TypeID() {
    // The static makes registration happen once, on the first call, whichever kind of string comes
    // first.
    static const CFTypeID id = platform::RegisterType("CFString");
    return id;
  }
  // The cast is unchecked, so other must already be known to be a StringObject. Mutability and
  // limit take no part: a mutable string equals an immutable one with the same code units.
  bool Equal(const CFObject& other) const override { return text == static_cast<const StringObject&>(other).text; }
  // Uses the same text as Equal, so equal strings hash alike. Appending to a mutable string
  // changes its hash, so it must not be altered while it serves as a key in a hash table.
  CFHashCode Hash() const override { return std::hash<std::u16string>{}(text); }
  std::string Describe() const override { return platform::EncodeUtf8(text); }

  std::u16string text;
  const bool isMutable;
  const CFIndex maxLength;  // 0: unlimited
};

const StringObject* Get(CFStringRef ref) { return platform::Cast<StringObject>(ref); }

// Gives null for an immutable string, so the append functions leave it unchanged; with assertions
// enabled the program stops here instead. A null from the cast passes the assert and is handed on
// for the caller to check.
StringObject* GetMutable(CFMutableStringRef ref) {
  StringObject* string = platform::CastMutable<StringObject>(ref);
  assert(string == nullptr || string->isMutable);
  return string != nullptr && string->isMutable ? string : nullptr;
}

CFStringRef Make(std::u16string text) {
  return platform::ToRef<CFStringRef>(platform::New<StringObject>(std::move(text), false, 0));
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Code points from 0x10000 up are split into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
// upper bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Picks the shortest form, with six bits in each byte after the first: U+20AC becomes E2 82 AC. A
// surrogate would be encoded as it stands, so callers must replace or reject it beforehand.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing above
// U+10FFFF). With lenient set, each bad sequence becomes U+FFFD instead of
// failing the whole decode.
std::optional<std::u16string> DecodeUtf8Impl(std::string_view bytes, bool lenient) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes, since
  // four bytes make two units and a bad byte makes one.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. A lower result is an overlong form: C0
    // 80 decodes to 0, below its minimum of 0x80.
    char32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
      extra = -1;
    }
    bool valid = extra >= 0;
    if (valid) {
      for (int k = 1; k <= extra; ++k) {
        if (i + k >= bytes.size()) {
          valid = false;
          break;
        }
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        if ((next & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (next & 0x3F);
      }
    }
    if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      if (!lenient) return std::nullopt;
      out += u'\uFFFD';
      // Only one byte is skipped, so a good character right after a broken sequence is kept. E2 82
      // 41 gives U+FFFD for E2, another for 82, and then A.
      ++i;
      continue;
    }
    AppendCodePoint(out, cp);
    i += extra + 1;
  }
  return out;
}

// The MacRoman character set, both ways, taken from ICU's "macintosh"
// converter once. Bytes 0x00-0x7F are ASCII.
struct MacRomanTable {
  std::array<char16_t, 256> toUnicode{};
  std::unordered_map<char16_t, unsigned char> fromUnicode;

  MacRomanTable() {
    for (int b = 0; b < 128; ++b) toUnicode[b] = static_cast<char16_t>(b);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open("macintosh", &status);
    if (U_SUCCESS(status)) {
      for (int b = 128; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar unit = 0xFFFD;
        UErrorCode convertStatus = U_ZERO_ERROR;
        // There is room for one unit and no terminator; ICU still writes the unit and reports the
        // missing terminator as a mere warning.
        ucnv_toUChars(converter, &unit, 1, &byte, 1, &convertStatus);
        toUnicode[b] = unit;
      }
      ucnv_close(converter);
    }
    // emplace keeps the first entry for a key, so if several bytes map to one character, the
    // lowest of them is used for encoding.
    for (int b = 0; b < 256; ++b) fromUnicode.emplace(toUnicode[b], static_cast<unsigned char>(b));
  }
};

const MacRomanTable& MacRoman() {
  static const MacRomanTable table;
  return table;
}

// Keep this list in step with the switches in Decode and CFStringGetBytes. The latter treats
// whatever passes here without a case of its own as MacRoman.
bool KnownEncoding(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingMacRoman || encoding == kCFStringEncodingUnicode ||
         encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8;
}

// An empty range passes even at the very end of the text: with five units, location 5 and length 0
// are accepted, while location 3 and length 3 are not.
bool ValidRange(const StringObject* string, CFRange range) {
  return range.location >= 0 && range.length >= 0 &&
         range.location + range.length <= static_cast<CFIndex>(string->text.size());
}

// Collators are costly to make and not meant to be shared between threads
// that compare at once, so each thread keeps its own pair.
const icu::Collator* LocalizedCollator(bool caseInsensitive) {
  // Each slot is filled by the first localized comparison of its kind in a thread. The default
  // locale is read only then, so a later change of it does not reach a collator that already
  // exists.
  thread_local std::unique_ptr<icu::Collator> collators[2];
  std::unique_ptr<icu::Collator>& slot = collators[caseInsensitive ? 1 : 0];
  if (!slot) {
    // The C and POSIX locales map to ICU's en_US_POSIX, whose collation puts
    // every capital before every small letter; a user's order is the root
    // collation there.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) {
      // The empty slot lets the next call try again, and the null result sends CFStringCompare on
      // to its comparisons without a collator.
      slot.reset();
      return nullptr;
    }
    // Secondary strength ignores case but still tells accents apart; tertiary strength tells case
    // apart as well.
    slot->setStrength(caseInsensitive ? icu::Collator::SECONDARY : icu::Collator::TERTIARY);
  }
  return slot.get();
}

// Only the sign matters, because the string comparisons may return any negative or positive
// number.
CFComparisonResult FromOrder(int order) {
  return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

}  // namespace

namespace platform {

std::optional<std::u16string> DecodeUtf8(std::string_view utf8) { return DecodeUtf8Impl(utf8, false); }

// The dereference relies on lenient decoding having no path that returns nullopt: bad bytes are
// replaced, and even empty input yields an empty string.
std::u16string DecodeUtf8Leniently(std::string_view utf8) { return *DecodeUtf8Impl(utf8, true); }

// A surrogate without its partner becomes U+FFFD, so the output is valid UTF-8 even when the text
// was cut in the middle of a pair. Such a text does not survive a round trip.
std::string EncodeUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i passes over the
      // low half, which would otherwise be taken for a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// Fails as a whole, never with partial text: one bad byte in UTF-8 or ASCII gives nullopt, as does
// an encoding without a case here. MacRoman has a table entry for each byte value and so does not
// fail.
std::optional<std::u16string> Decode(std::string_view bytes, CFStringEncoding encoding) {
  std::u16string out;
  switch (encoding) {
    case kCFStringEncodingUTF8:
      return DecodeUtf8(bytes);
    case kCFStringEncodingASCII:
      for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        out += static_cast<char16_t>(c);
      }
      return out;
    case kCFStringEncodingMacRoman:
      for (char c : bytes) out += MacRoman().toUnicode[static_cast<unsigned char>(c)];
      return out;
    case kCFStringEncodingUnicode: {
      // Two bytes make one unit, so an odd count cannot be whole text. The units are copied in
      // host byte order, and surrogates are not checked for pairing.
      if (bytes.size() % 2 != 0) return std::nullopt;
      out.resize(bytes.size() / 2);
      std::memcpy(out.data(), bytes.data(), bytes.size());
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Null gives the same result as an empty string, so a caller that must tell them apart has to test
// the ref itself.
std::string Utf8(CFStringRef string) {
  const StringObject* object = Get(string);
  return object == nullptr ? std::string() : EncodeUtf8(object->text);
}

std::u16string Utf16(CFStringRef string) {
  const StringObject* object = Get(string);
  return object == nullptr ? std::u16string() : object->text;
}

CFStringRef CreateString(std::string_view utf8) { return Make(DecodeUtf8Leniently(utf8)); }

CFStringRef CopyDescription(CFTypeRef object) {
  return CreateString(object == nullptr ? std::string("(null)") : AsObject(object)->Describe());
}

}  // namespace platform

CFTypeID CFStringGetTypeID(void) { return StringObject::TypeID(); }

// The table is keyed by content, not by address, so equal literals from different places share one
// immortal object. The lock covers both the lookup and the filling of a new entry; otherwise
// another thread could pick up the null placeholder.
CFStringRef PlatformMakeConstantString(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  // The table is never destroyed, so constant strings stay valid even while
  // other static objects are torn down at exit.
  using Table = std::unordered_map<std::string, CFStringRef>;
  static std::mutex mutex;
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* table = new (storage) Table;
  std::lock_guard lock(mutex);
  auto [it, inserted] = table->try_emplace(utf8, nullptr);
  if (inserted) {
    auto* object = platform::New<StringObject>(platform::DecodeUtf8Leniently(utf8), false, 0);
    it->second = platform::ToRef<CFStringRef>(platform::MakeImmortal(object));
  }
  return it->second;
}

// The input ends at its first zero byte, so data that contains zeros has to go through
// CFStringCreateWithBytes. Bytes that do not decode give null, not a repaired string.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  std::optional<std::u16string> text = platform::Decode(cStr, encoding);
  return text ? Make(std::move(*text)) : nullptr;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
  std::string_view view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes));
  std::optional<std::u16string> text = platform::Decode(view, encoding);
  if (!text) return nullptr;
  // An external UTF-16 representation may start with a byte-order mark in
  // host order; it is not part of the text.
  if (isExternalRepresentation && encoding == kCFStringEncodingUnicode && !text->empty() && (*text)[0] == u'\uFEFF') {
    // Only the first mark is dropped. A mark in the opposite byte order reads as U+FFFE and stays
    // in the text, since nothing here swaps bytes.
    text->erase(0, 1);
  }
  return Make(std::move(*text));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  if (numChars < 0 || (chars == nullptr && numChars > 0)) return nullptr;
  std::u16string text(numChars, u'\0');
  if (numChars > 0) std::memcpy(text.data(), chars, numChars * sizeof(UniChar));
  return Make(std::move(text));
}

// Either way the caller gets a reference to release: an added one on the same object, or the one
// on a new object. A mutable source has to be duplicated, or later appends would show through the
// copy.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
  const StringObject* string = Get(theString);
  if (string == nullptr) return nullptr;
  // An immutable string never changes, so its copy can be itself.
  if (!string->isMutable) return static_cast<CFStringRef>(CFRetain(theString));
  return Make(string->text);
}

// The range counts code units and may split a surrogate pair; the half left over is kept as it is
// and turns into U+FFFD only when encoded by EncodeUtf8.
CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range) {
  const StringObject* string = Get(str);
  if (string == nullptr || !ValidRange(string, range)) return nullptr;
  return Make(string->text.substr(range.location, range.length));
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex maxLength) {
  if (maxLength < 0) return nullptr;
  return platform::ToMutableRef<CFMutableStringRef>(platform::New<StringObject>(std::u16string(), true, maxLength));
}

// Text longer than the limit is refused, not cut: five units with a maxLength of 4 give null. A
// maxLength of 0 skips the check and leaves the copy unlimited.
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex maxLength, CFStringRef theString) {
  const StringObject* string = Get(theString);
  if (string == nullptr || maxLength < 0) return nullptr;
  if (maxLength > 0 && static_cast<CFIndex>(string->text.size()) > maxLength) return nullptr;
  return platform::ToMutableRef<CFMutableStringRef>(platform::New<StringObject>(string->text, true, maxLength));
}

namespace {

// Appends all or nothing. With a limit of 5 and three units present, two more fit, while three
// more leave the string as it was, and the caller is not told.
void AppendText(StringObject* string, std::u16string_view text) {
  if (string->maxLength > 0 && static_cast<CFIndex>(string->text.size() + text.size()) > string->maxLength) return;
  string->text += text;
}

}  // namespace

void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString) {
  StringObject* string = GetMutable(theString);
  const StringObject* appended = Get(appendedString);
  if (string == nullptr || appended == nullptr) return;
  // Copy first: the appended string may be the string itself.
  std::u16string text = appended->text;
  AppendText(string, text);
}

// Bytes that do not decode in the given encoding leave the string unchanged, again without a sign
// to the caller.
void CFStringAppendCString(CFMutableStringRef theString, const char* cStr, CFStringEncoding encoding) {
  StringObject* string = GetMutable(theString);
  if (string == nullptr || cStr == nullptr) return;
  if (std::optional<std::u16string> text = platform::Decode(cStr, encoding)) AppendText(string, *text);
}

CFIndex CFStringGetLength(CFStringRef theString) {
  const StringObject* string = Get(theString);
  return string == nullptr ? 0 : static_cast<CFIndex>(string->text.size());
}

// An index out of range gives 0, which looks the same as a real U+0000 in the text; compare with
// CFStringGetLength where that matters.
UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
  const StringObject* string = Get(theString);
  if (string == nullptr || idx < 0 || idx >= static_cast<CFIndex>(string->text.size())) return 0;
  return string->text[idx];
}

// The buffer needs room for range.length units. No terminator is added, and an invalid range
// leaves the buffer untouched.
void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer) {
  const StringObject* string = Get(theString);
  if (string == nullptr || buffer == nullptr || !ValidRange(string, range)) return;
  std::memcpy(buffer, string->text.data() + range.location, range.length * sizeof(UniChar));
}

// Returns the number of code units converted, while usedBufLen receives the number of bytes.
// Conversion stops early at a full buffer or at an unconvertible character with no lossByte, so a
// caller can go on from range.location plus the result. A byte-order mark counts in the bytes but
// not in the result.
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
  const StringObject* string = Get(theString);
  if (string == nullptr || !ValidRange(string, range) || !KnownEncoding(encoding) || maxBufLen < 0) {
    if (usedBufLen != nullptr) *usedBufLen = 0;
    return 0;
  }
  const std::u16string& text = string->text;
  CFIndex used = 0;
  CFIndex converted = 0;
  // Without a buffer everything fits and maxBufLen is ignored, so a first call can measure the
  // space needed.
  auto fits = [&](size_t count) { return buffer == nullptr || used + static_cast<CFIndex>(count) <= maxBufLen; };
  auto put = [&](const unsigned char* bytes, size_t count) {
    if (buffer != nullptr) std::memcpy(buffer + used, bytes, count);
    used += static_cast<CFIndex>(count);
  };

  bool stopped = false;
  if (isExternalRepresentation && encoding == kCFStringEncodingUnicode) {
    const char16_t mark = u'\uFEFF';
    if (fits(2)) {
      put(reinterpret_cast<const unsigned char*>(&mark), 2);
    } else {
      stopped = true;
    }
  }

  CFIndex i = range.location;
  const CFIndex end = range.location + range.length;
  while (!stopped && i < end) {
    unsigned char bytes[4];
    size_t count = 0;
    CFIndex units = 1;
    bool lost = false;
    const char16_t unit = text[i];
    switch (encoding) {
      case kCFStringEncodingUnicode:
        std::memcpy(bytes, &unit, 2);
        count = 2;
        break;
      case kCFStringEncodingUTF8: {
        char32_t cp = unit;
        // The low half must lie inside the range, not just inside the text. A pair cut by the end
        // of the range counts as a lone surrogate.
        if (IsHighSurrogate(unit) && i + 1 < end && IsLowSurrogate(text[i + 1])) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
          units = 2;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          // Leaves only the switch; the loss is dealt with below, in the same way for each
          // encoding.
          lost = true;
          break;
        }
        std::string utf8;
        AppendUtf8(utf8, cp);
        count = utf8.size();
        std::memcpy(bytes, utf8.data(), count);
        break;
      }
      case kCFStringEncodingASCII:
        if (unit < 0x80) {
          bytes[0] = static_cast<unsigned char>(unit);
          count = 1;
        } else {
          lost = true;
        }
        break;
      // KnownEncoding has already turned away other encodings, so only MacRoman gets here. A
      // surrogate pair is looked up one half at a time and can therefore cost two loss bytes.
      default: {  // MacRoman
        const auto& table = MacRoman().fromUnicode;
        if (auto found = table.find(unit); found != table.end()) {
          bytes[0] = found->second;
          count = 1;
        } else {
          lost = true;
        }
        break;
      }
    }
    if (lost) {
      // Here break ends the whole loop, so the result shows where the unconvertible character
      // stands.
      if (lossByte == 0) break;
      bytes[0] = lossByte;
      count = 1;
    }
    // Checked for the character as a whole, so none is written in part. For "a€" as UTF-8 in three
    // bytes, a uses one, the next three do not fit, and the call reports one unit and one byte.
    if (!fits(count)) break;
    put(bytes, count);
    i += units;
    converted += units;
  }
  if (usedBufLen != nullptr) *usedBufLen = used;
  return converted;
}

// Measures first, then writes, so the buffer is untouched on failure. The loss byte of 0 makes an
// unconvertible character end the measuring early, and the count then differs from the length.
// UTF-16 is refused because its zero bytes would end a C string too soon.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const StringObject* string = Get(theString);
  if (string == nullptr || buffer == nullptr || bufferSize <= 0 || encoding == kCFStringEncodingUnicode) return false;
  const CFRange all = CFRangeMake(0, static_cast<CFIndex>(string->text.size()));
  CFIndex needed = 0;
  if (CFStringGetBytes(theString, all, encoding, 0, false, nullptr, 0, &needed) != all.length) return false;
  // One byte more for the terminator: "abc" in ASCII needs a bufferSize of at least 4.
  if (needed + 1 > bufferSize) return false;
  CFStringGetBytes(theString, all, encoding, 0, false, reinterpret_cast<UInt8*>(buffer), needed, nullptr);
  buffer[needed] = '\0';
  return true;
}

// The text is held as UTF-16, so there is no byte string to point to. Callers must be ready for
// null and fall back on CFStringGetCString.
const char* CFStringGetCStringPtr(CFStringRef, CFStringEncoding) { return nullptr; }

// Compares code units exactly, without regard to locale, case folding or composed forms. An empty
// prefix matches any string, but a null one does not.
Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix) {
  const StringObject* string = Get(theString);
  const StringObject* start = Get(prefix);
  if (string == nullptr || start == nullptr) return false;
  return std::u16string_view(string->text).starts_with(start->text);
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix) {
  const StringObject* string = Get(theString);
  const StringObject* end = Get(suffix);
  if (string == nullptr || end == nullptr) return false;
  return std::u16string_view(string->text).ends_with(end->text);
}

// Tries the most specific order first: the collator if localized order is asked for, then case
// folding if asked for, then plain code units. An ICU failure falls through to the next of these,
// so there is always an answer.
CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) {
  const StringObject* a = Get(theString1);
  const StringObject* b = Get(theString2);
  // Null sorts before any string, even an empty one, and two nulls are equal.
  if (a == nullptr || b == nullptr) return FromOrder(a == nullptr ? (b == nullptr ? 0 : -1) : 1);
  const bool caseInsensitive = (compareOptions & kCFCompareCaseInsensitive) != 0;
  const auto lengthA = static_cast<int32_t>(a->text.size());
  const auto lengthB = static_cast<int32_t>(b->text.size());
  if ((compareOptions & kCFCompareLocalized) != 0) {
    if (const icu::Collator* collator = LocalizedCollator(caseInsensitive)) {
      UErrorCode status = U_ZERO_ERROR;
      const UCollationResult order = collator->compare(a->text.data(), lengthA, b->text.data(), lengthB, status);
      if (U_SUCCESS(status)) return FromOrder(order);
    }
  }
  if (caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    const int order = u_strCaseCompare(a->text.data(), lengthA, b->text.data(), lengthB, U_FOLD_CASE_DEFAULT, &status);
    if (U_SUCCESS(status)) return FromOrder(order);
  }
  // Orders by code unit value, so Z (0x5A) comes before a (0x61), and a surrogate pair comes
  // before U+FFFD.
  return FromOrder(a->text.compare(b->text));
}
