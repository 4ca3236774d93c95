#include "bundle/StringsTable.h"

#include <optional>
#include <string_view>

#include "cf/Strings.h"

namespace platform {
namespace {

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// UTF-16 in the given byte order; an odd last byte is dropped.
std::u16string DecodeUtf16(std::span<const uint8_t> bytes, bool bigEndian) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<char16_t>(bytes[i]);
    const auto second = static_cast<char16_t>(bytes[i + 1]);
    out.push_back(bigEndian ? static_cast<char16_t>(first << 8 | second) : static_cast<char16_t>(second << 8 | first));
  }
  return out;
}

std::u16string DecodeTable(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return DecodeUtf16(bytes.subspan(2), false);
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return DecodeUtf16(bytes.subspan(2), true);
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return DecodeUtf8Leniently(AsText(bytes.subspan(3)));
  }
  return DecodeUtf8Leniently(AsText(bytes));
}

bool IsSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsWordCharacter(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '/' || c == '$' || c == '-';
}

int HexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over the decoded text. Every read checks the end first.
class Parser {
 public:
  explicit Parser(std::u16string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek() const { return AtEnd() ? 0 : text_[pos_]; }

  // Skips white space and both kinds of comment; false for a comment that
  // never ends.
  bool SkipSpaceAndComments() {
    while (!AtEnd()) {
      const char16_t c = text_[pos_];
      if (IsSpace(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (!AtEnd() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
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

  // A quoted string or a bare word; nullopt on anything else.
  std::optional<std::u16string> ReadString() {
    if (AtEnd()) return std::nullopt;
    if (text_[pos_] == '"') return ReadQuoted();
    if (!IsWordCharacter(text_[pos_])) return std::nullopt;
    const size_t start = pos_;
    while (!AtEnd() && IsWordCharacter(text_[pos_])) ++pos_;
    return std::u16string(text_.substr(start, pos_ - start));
  }

  bool Consume(char16_t c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }

 private:
  std::optional<std::u16string> ReadQuoted() {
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
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case 'U':
        case 'u': {
          char16_t unit = 0;
          int digits = 0;
          for (; digits < 4 && !AtEnd() && HexValue(text_[pos_]) >= 0; ++digits, ++pos_) {
            unit = static_cast<char16_t>(unit << 4 | HexValue(text_[pos_]));
          }
          // "\U" without digits is taken as the letter itself.
          out.push_back(digits == 0 ? escaped : unit);
          break;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          char16_t unit = static_cast<char16_t>(escaped - '0');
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

  std::u16string_view text_;
  size_t pos_ = 0;
};

}  // namespace

StringsTable ParseStringsTable(std::span<const uint8_t> bytes) {
  const std::u16string text = DecodeTable(bytes);
  Parser parser(text);
  StringsTable table;
  while (true) {
    if (!parser.SkipSpaceAndComments()) break;
    if (parser.AtEnd()) return table;
    std::optional<std::u16string> key = parser.ReadString();
    if (!key || !parser.SkipSpaceAndComments()) break;
    if (parser.Consume(';')) {
      table.entries[*key] = *key;
      continue;
    }
    if (!parser.Consume('=') || !parser.SkipSpaceAndComments()) break;
    std::optional<std::u16string> value = parser.ReadString();
    if (!value || !parser.SkipSpaceAndComments()) break;
    table.entries[std::move(*key)] = std::move(*value);
    // The last entry of a file often lacks its semicolon; accept that.
    if (!parser.Consume(';') && !parser.AtEnd()) break;
  }
  table.complete = false;
  return table;
}

}  // namespace platform
