/*
 * Turns the bytes of a table into one UTF-16 text, then walks that text entry by entry into a map.
 * The decoding is settled before parsing starts, so the scanner meets a single form of text
 * whatever the file held. The scanner carries the position from call to call, so the calls in the
 * loop must follow the order of the grammar.
 */
#include "bundle/StringsTable.h"

#include <optional>
#include <string_view>

#include "cf/OldStyleText.h"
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
  // Comparing i + 1 avoids size() - 1, which would wrap around for an empty span.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<char16_t>(bytes[i]);
    const auto second = static_cast<char16_t>(bytes[i + 1]);
    // The bytes 41 00 give 0x0041 when the low byte comes first, 0x4100 when bigEndian is set.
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

}  // namespace

StringsTable ParseStringsTable(std::span<const uint8_t> bytes) {
  const std::u16string text = DecodeTable(bytes);
  OldStyleScanner parser(text);
  StringsTable table;
  while (true) {
    if (!parser.SkipSpaceAndComments()) break;
    // The one exit that leaves complete true; an empty table takes it at once.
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
    // Stored before the semicolon check, so in "a" = "b" "c" the entry for a survives although the
    // parse then stops.
    table.entries[std::move(*key)] = std::move(*value);
    // The last entry of a file often lacks its semicolon; accept that.
    if (!parser.Consume(';') && !parser.AtEnd()) break;
  }
  table.complete = false;
  return table;
}

}  // namespace platform
