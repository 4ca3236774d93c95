// The parser of localization tables (.strings files): the platform's old-style
// text of entries
//
//   /* comment */  // comment
//   "key" = "value";
//   "key";            (the value is the key itself)
//   key = value;      (unquoted words of letters, digits and _ . : / $ -)
//
// with the escapes \" \\ \' \n \t \r \a \b \f \v, \Uxxxx and \uxxxx (one UTF-16
// code unit from up to four hex digits) and \ooo (octal). The bytes are UTF-8,
// or UTF-16 when they begin with a byte-order mark (either order); a UTF-8
// mark is skipped.
//
// The tables come from files anyone may have edited, so the parser accepts any
// bytes: it never reads out of bounds, never recurses, and on a syntax error
// keeps the entries read before it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace platform {

struct StringsTable {
  // A later entry with the same key replaces an earlier one.
  std::map<std::u16string, std::u16string> entries;
  // False when the parse stopped at a syntax error before the end.
  bool complete = true;
};

StringsTable ParseStringsTable(std::span<const uint8_t> bytes);

}  // namespace platform
