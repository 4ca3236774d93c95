/*
 * Reads quoted strings and bare words from old-style text through one cursor, pos_, that moves
 * only forward. Callers run SkipSpaceAndComments before ReadString or Consume, since neither of
 * those skips blanks itself. ReadString looks at the next character and either hands over to
 * ReadQuoted or collects a word. After a failure, Line turns the cursor into a line number for a
 * message.
 */
#include "cf/OldStyleText.h"

#include <algorithm>

namespace platform {
namespace {

bool IsSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool IsOldStyleWordCharacter(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '/' || c == '$' || c == '-';
}

int HexDigitValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int OldStyleScanner::Line() const {
  // Counts the newlines before the cursor, so the cost grows with pos_. In "a\nb" with the cursor
  // at 2 the result is 1 + 1 = 2.
  return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos_), u'\n'));
}

bool OldStyleScanner::SkipSpaceAndComments() {
  while (!AtEnd()) {
    const char16_t c = text_[pos_];
    if (IsSpace(c)) {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      while (!AtEnd() && text_[pos_] != '\n') ++pos_;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
      // The search starts past both opening characters, so the opening star cannot also serve as
      // the closing one.
      const size_t end = text_.find(u"*/", pos_ + 2);
      if (end == std::u16string_view::npos) {
        pos_ = text_.size();
        return false;
      }
      pos_ = end + 2;
    } else {
      break;
    }
  }
  return true;
}

std::optional<std::u16string> OldStyleScanner::ReadString() {
  if (AtEnd()) return std::nullopt;
  if (text_[pos_] == '"') return ReadQuoted();
  // Nothing is consumed on this failure. A slash is a word character, so two slashes inside a word
  // do not start a comment.
  if (!IsOldStyleWordCharacter(text_[pos_])) return std::nullopt;
  const size_t start = pos_;
  while (!AtEnd() && IsOldStyleWordCharacter(text_[pos_])) ++pos_;
  return std::u16string(text_.substr(start, pos_ - start));
}

bool OldStyleScanner::Consume(char16_t c) {
  // Peek gives 0 at the end too, so without AtEnd a Consume(0) would step past the text.
  if (Peek() != c || AtEnd()) return false;
  ++pos_;
  return true;
}

std::optional<std::u16string> OldStyleScanner::ReadQuoted() {
  ++pos_;  // the opening quote
  std::u16string out;
  while (!AtEnd()) {
    const char16_t c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (AtEnd()) return std::nullopt;
    const char16_t escaped = text_[pos_++];
    switch (escaped) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'U':
      case 'u': {
        char16_t unit = 0;
        int digits = 0;
        for (; digits < 4 && !AtEnd() && HexDigitValue(text_[pos_]) >= 0; ++digits, ++pos_) {
          unit = static_cast<char16_t>(unit << 4 | HexDigitValue(text_[pos_]));
        }
        // "\U" without digits is taken as the letter itself.
        out.push_back(digits == 0 ? escaped : unit);
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        char16_t unit = static_cast<char16_t>(escaped - '0');
        // The first digit is already in unit, hence the start at 1: \101 goes 1, 8, 65, which is
        // A.
        for (int digits = 1; digits < 3 && !AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '7'; ++digits, ++pos_) {
          unit = static_cast<char16_t>(unit << 3 | (text_[pos_] - '0'));
        }
        out.push_back(unit);
        break;
      }
      default:
        // \" \\ \' and any other escaped character stand for themselves.
        out.push_back(escaped);
        break;
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace platform
