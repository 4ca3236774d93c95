#include "prefs/PlistScalars.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace platform::prefs {
namespace {

// Object markers of the binary format: the high four bits give the kind, the
// low four a size.
constexpr uint8_t kSixteenByteInteger = 0x14;
constexpr uint8_t kDate = 0x33;
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

uint64_t ReadBigEndian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

void AppendBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t size) {
  for (size_t i = size; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A node parsed from a binary property list whose only object is the given
// one (marker and value bytes).
Plist FromOneObject(std::span<const uint8_t> object) {
  std::vector<uint8_t> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  bytes.insert(bytes.end(), object.begin(), object.end());
  const uint64_t tableOffset = bytes.size();
  bytes.push_back(static_cast<uint8_t>(kHeaderSize));  // the object's offset, one byte wide
  // Trailer: six unused bytes, offset and reference widths, object count,
  // top object, offset of the offset table.
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(1);
  bytes.push_back(1);
  AppendBigEndian(bytes, 1, 8);
  AppendBigEndian(bytes, 0, 8);
  AppendBigEndian(bytes, tableOffset, 8);
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &node);
  return Plist(node);
}

// The marker and value bytes of a scalar node as the binary format writes
// it; empty when the library cannot write it. A scalar is written inside a
// one-element array, as the library writes only collections at the top.
std::vector<uint8_t> BinaryObjectOf(plist_t node) {
  Plist array(plist_new_array());
  plist_array_append_item(array.get(), plist_copy(node));
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(array.get(), &raw, &length);
  if (raw == nullptr) return {};
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw), reinterpret_cast<const uint8_t*>(raw) + length);
  plist_to_bin_free(raw);
  if (bytes.size() < kHeaderSize + kTrailerSize) return {};
  std::span<const uint8_t> trailer = std::span(bytes).last(kTrailerSize);
  const size_t offsetSize = trailer[6];
  const uint64_t count = ReadBigEndian(trailer.subspan(8, 8));
  const uint64_t tableOffset = ReadBigEndian(trailer.subspan(24, 8));
  if (offsetSize == 0 || offsetSize > 8 || count != 2 || tableOffset > bytes.size() - kTrailerSize ||
      (bytes.size() - kTrailerSize - tableOffset) / offsetSize < count) {
    return {};
  }
  // The array and the scalar are the two objects, in either order; the
  // scalar's bytes run to the next object or to the offset table.
  const uint64_t offsets[2] = {ReadBigEndian(std::span(bytes).subspan(tableOffset, offsetSize)),
                               ReadBigEndian(std::span(bytes).subspan(tableOffset + offsetSize, offsetSize))};
  uint64_t start = 0;
  for (uint64_t offset : offsets) {
    if (offset >= kHeaderSize && offset < tableOffset && (bytes[offset] & 0xF0) != 0xA0) start = offset;
  }
  if (start == 0) return {};
  uint64_t end = tableOffset;
  for (uint64_t offset : offsets) {
    if (offset > start && offset < end) end = offset;
  }
  return {bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(end)};
}

}  // namespace

Plist NewDate(double absoluteTime) {
  if (!std::isfinite(absoluteTime)) return Plist();
  uint64_t bits = 0;
  std::memcpy(&bits, &absoluteTime, sizeof bits);
  std::vector<uint8_t> object{kDate};
  AppendBigEndian(object, bits, 8);
  return FromOneObject(object);
}

std::optional<double> DateValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  std::vector<uint8_t> object = BinaryObjectOf(node);
  if (object.size() != 9 || object[0] != kDate) return std::nullopt;
  const uint64_t bits = ReadBigEndian(std::span(object).subspan(1));
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

Plist NewUnsignedInteger(uint64_t value) {
  if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Plist(plist_new_uint(value));
  // The binary format writes an unsigned value as a sixteen-byte integer.
  std::vector<uint8_t> object{kSixteenByteInteger};
  AppendBigEndian(object, 0, 8);
  AppendBigEndian(object, value, 8);
  return FromOneObject(object);
}

std::optional<IntegerValue> IntegerValueOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  IntegerValue value;
  plist_get_uint_val(node, &value.bits);
  // Only a value with its top bit set can be either; ask the format then.
  if (value.bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    std::vector<uint8_t> object = BinaryObjectOf(node);
    value.isUnsigned = !object.empty() && object[0] == kSixteenByteInteger;
  }
  return value;
}

}  // namespace platform::prefs
