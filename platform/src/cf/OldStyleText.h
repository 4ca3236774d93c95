// The scanner of the platform's old-style text, shared by the readers of
// localization tables (.strings files) and of old-style property lists:
//
//   /* comment */  // comment
//   "quoted string"   with the escapes \" \\ \' \n \t \r \a \b \f \v,
//                     \Uxxxx and \uxxxx (one UTF-16 code unit from up to
//                     four hex digits) and \ooo (octal)
//   word              letters, digits and _ . : / $ -
//
// The text comes from files and command lines anyone may have written, so
// every read checks the end first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether the character may appear in an unquoted word.
bool IsOldStyleWordCharacter(char16_t c);
// The value of a hex digit, or -1.
int HexDigitValue(char16_t c);

// A cursor over decoded text.
class OldStyleScanner {
 public:
  explicit OldStyleScanner(std::u16string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek() const { return AtEnd() ? 0 : text_[pos_]; }
  // The line (from 1) the cursor is on, for messages.
  int Line() const;

  // Skips white space and both kinds of comment; false for a comment that
  // never ends.
  bool SkipSpaceAndComments();
  // A quoted string or a bare word; nullopt on anything else.
  std::optional<std::u16string> ReadString();
  // Moves past c when it is next.
  bool Consume(char16_t c);

 private:
  std::optional<std::u16string> ReadQuoted();

  std::u16string_view text_;
  size_t pos_ = 0;
};

}  // namespace platform
