// The localization-table parser on any bytes. Whatever it reads back must be
// what a table written from those entries says: the entries are written out
// again (quoted, every character outside printable ASCII as a \U escape) and
// parsed, in UTF-8 and in UTF-16 of both byte orders, and must come back
// unchanged and complete.
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "bundle/StringsTable.h"

namespace {

void AppendQuoted(std::string& out, const std::u16string& text) {
  out.push_back('"');
  for (char16_t unit : text) {
    if (unit == '"' || unit == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(unit));
    } else if (unit >= 0x20 && unit < 0x7F) {
      out.push_back(static_cast<char>(unit));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\U%04X", static_cast<unsigned>(unit));
      out += escape;
    }
  }
  out.push_back('"');
}

std::string Write(const platform::StringsTable& table) {
  std::string out = "/* written again */\n";
  for (const auto& [key, value] : table.entries) {
    AppendQuoted(out, key);
    out += " = ";
    AppendQuoted(out, value);
    out += ";\n";
  }
  return out;
}

std::vector<uint8_t> AsUtf16(const std::string& ascii, bool bigEndian) {
  std::vector<uint8_t> bytes = bigEndian ? std::vector<uint8_t>{0xFE, 0xFF} : std::vector<uint8_t>{0xFF, 0xFE};
  for (char c : ascii) {
    if (bigEndian) bytes.push_back(0);
    bytes.push_back(static_cast<uint8_t>(c));
    if (!bigEndian) bytes.push_back(0);
  }
  return bytes;
}

void ExpectSame(const platform::StringsTable& expected, std::span<const uint8_t> bytes) {
  platform::StringsTable again = platform::ParseStringsTable(bytes);
  FUZZ_CHECK(again.complete);
  FUZZ_CHECK(again.entries == expected.entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::StringsTable table = platform::ParseStringsTable(std::span<const uint8_t>(data, size));
  std::string written = Write(table);
  ExpectSame(table, std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size()));
  ExpectSame(table, AsUtf16(written, false));
  ExpectSame(table, AsUtf16(written, true));
  return 0;
}
