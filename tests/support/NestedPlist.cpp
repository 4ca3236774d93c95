/*
 * Writes property lists as raw text or bytes, with loops instead of recursion, so depth costs no
 * stack. The binary builder collects encoded objects in a list, and an object's position there is
 * the number by which others refer to it. An array's number can be reserved before its contents
 * are known, which is what makes deep, shared and cyclic lists possible. Build() then joins the
 * objects, their offset table and the trailer.
 */
#include "NestedPlist.h"

#include <cstddef>

namespace testing_support {
namespace {

// Keys and strings go in unescaped, so they must not hold characters that XML reserves, such as &
// or <.
std::string XmlEntries(const std::vector<PlistEntry>& entries) {
  std::string text;
  for (const PlistEntry& entry : entries) {
    text += "<key>" + entry.key + "</key>";
    if (const auto* string = std::get_if<std::string>(&entry.value)) {
      text += "<string>" + *string + "</string>";
    } else {
      text += "<integer>" + std::to_string(std::get<int64_t>(entry.value)) + "</integer>";
    }
  }
  return text;
}

// Objects of a binary list, written with 4-byte references and offsets.
// Containers may refer to objects added later (or to themselves).
class BinaryBuilder {
 public:
  // Marker 0x50 stands for an ASCII string, so the text has to be ASCII and its size is its
  // character count.
  size_t String(std::string_view text) {
    std::string bytes = Marker(0x50, text.size());
    bytes += text;
    return Add(std::move(bytes));
  }
  size_t Integer(int64_t value) {
    // The low digit 3 gives the width as a power of two: 2^3 is 8 bytes, written highest byte
    // first.
    std::string bytes(1, '\x13');
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(static_cast<uint64_t>(value) >> shift);
    return Add(std::move(bytes));
  }
  // Takes a number for an array whose contents follow later. SetArray() must fill it before
  // Build(), since an empty object would have the same offset as the one after it.
  size_t Reserve() { return Add(std::string()); }
  void SetArray(size_t index, const std::vector<size_t>& items) {
    std::string bytes = Marker(0xA0, items.size());
    for (size_t item : items) bytes += Ref(item);
    objects_[index] = std::move(bytes);
  }
  size_t Array(const std::vector<size_t>& items) {
    size_t index = Reserve();
    SetArray(index, items);
    return index;
  }
  size_t Dictionary(const std::vector<std::pair<size_t, size_t>>& items) {
    std::string bytes = Marker(0xD0, items.size());
    // The format wants all key references first, then all value references in the same order.
    for (const auto& item : items) bytes += Ref(item.first);
    for (const auto& item : items) bytes += Ref(item.second);
    return Add(std::move(bytes));
  }
  size_t Entries(const std::vector<PlistEntry>& entries, std::vector<std::pair<size_t, size_t>>& items) {
    for (const PlistEntry& entry : entries) {
      size_t key = String(entry.key);
      size_t value = std::holds_alternative<std::string>(entry.value) ? String(std::get<std::string>(entry.value))
                                                                      : Integer(std::get<int64_t>(entry.value));
      items.emplace_back(key, value);
    }
    return items.size();
  }

  std::string Build(size_t top) const {
    std::string bytes = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects_) {
      // The header is 8 bytes long, so the first object lies at offset 8.
      offsets.push_back(bytes.size());
      bytes += object;
    }
    const uint64_t tableAt = bytes.size();
    for (uint64_t offset : offsets) bytes += Big(offset, 4);
    // The trailer is 32 bytes: these six zeros, the two sizes, and three 8-byte numbers.
    bytes += std::string(6, '\0');
    bytes += '\x04';  // offset size
    bytes += '\x04';  // reference size
    bytes += Big(objects_.size(), 8);
    bytes += Big(top, 8);
    bytes += Big(tableAt, 8);
    return bytes;
  }

 private:
  static std::string Big(uint64_t value, int width) {
    std::string bytes;
    // Highest byte first: 258 in 4 bytes is 00 00 01 02.
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
    return bytes;
  }
  static std::string Ref(size_t index) { return Big(index, 4); }
  // A type marker with its count, in the low bits or as a 4-byte integer after it.
  static std::string Marker(uint8_t type, size_t count) {
    // Three items in an array give A3. Twenty give AF, then 12 and 00 00 00 14. Fifteen already
    // needs the long form, because low bits of F announce it.
    if (count < 15) return std::string(1, static_cast<char>(type | count));
    return std::string(1, static_cast<char>(type | 0x0F)) + '\x12' + Big(count, 4);
  }
  size_t Add(std::string bytes) {
    objects_.push_back(std::move(bytes));
    return objects_.size() - 1;
  }

  std::vector<std::string> objects_;
};

}  // namespace

std::string NestedXmlPlist(int nesting, const std::vector<PlistEntry>& entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>";
  text += XmlEntries(entries);
  text += "<key>Deep</key>";
  // The root takes one level. With nesting 4 there are three arrays: two opened and closed by the
  // loops around the empty one.
  const int arrays = nesting - 1;
  // An opening and a closing tag together take 15 characters.
  text.reserve(text.size() + static_cast<size_t>(arrays) * 15 + 32);
  for (int i = 1; i < arrays; ++i) text += "<array>";
  text += "<array/>";
  for (int i = 1; i < arrays; ++i) text += "</array>";
  text += "</dict>\n</plist>\n";
  return text;
}

std::string NestedBinaryPlist(int nesting, const std::vector<PlistEntry>& entries) {
  BinaryBuilder builder;
  std::vector<std::pair<size_t, size_t>> items;
  builder.Entries(entries, items);
  size_t key = builder.String("Deep");
  // Each array holds the next; the innermost is empty.
  size_t first = builder.Reserve();
  size_t current = first;
  // The first array is level 2, so nesting 4 adds two more here, as many as in the XML form.
  for (int level = 2; level < nesting; ++level) {
    size_t next = builder.Reserve();
    builder.SetArray(current, {next});
    current = next;
  }
  builder.SetArray(current, {});
  items.emplace_back(key, first);
  return builder.Build(builder.Dictionary(items));
}

std::string SharedBinaryPlist(int levels) {
  BinaryBuilder builder;
  size_t key = builder.String("Shared");
  size_t first = builder.Reserve();
  size_t current = first;
  for (int level = 1; level < levels; ++level) {
    size_t next = builder.Reserve();
    // Both references name the same object, so each level adds 9 bytes of object while the paths
    // double. With 3 levels the leaf is stored once but reached by 4 paths.
    builder.SetArray(current, {next, next});
    current = next;
  }
  builder.SetArray(current, {builder.String("leaf")});
  return builder.Build(builder.Dictionary({{key, first}}));
}

std::string CyclicBinaryPlist() {
  BinaryBuilder builder;
  size_t key = builder.String("Loop");
  // Reserved first so that the inner array can refer to it: the key is object 0, outer is 1 and
  // inner is 2.
  size_t outer = builder.Reserve();
  size_t inner = builder.Array({outer});
  builder.SetArray(outer, {inner});
  return builder.Build(builder.Dictionary({{key, outer}}));
}

std::string SelfContainingBinaryPlist() {
  BinaryBuilder builder;
  size_t key = builder.String("Self");
  size_t self = builder.Reserve();
  // The array is object 1, and its one reference is 1 as well.
  builder.SetArray(self, {self});
  return builder.Build(builder.Dictionary({{key, self}}));
}

}  // namespace testing_support
