#include "prefs/Plist.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "prefs/PlistScalars.h"

namespace platform::prefs {
namespace {

struct MallocFree {
  void operator()(char* text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

bool DictionariesEqual(plist_t a, plist_t b) {
  if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(a, &iter);
  bool equal = true;
  while (equal) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(a, iter, &rawKey, &value);
    if (rawKey == nullptr) break;
    MallocText key(rawKey);
    equal = PlistEqual(value, plist_dict_get_item(b, key.get()));
  }
  std::free(iter);
  return equal;
}

// A string node's bytes. libplist hands out strings as C strings (and
// aborts when asked for one holding a zero byte), so the length it keeps
// is read alongside.
std::string_view StringBytes(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<size_t>(length));
}

// Whether libplist can hand out, compare and write every value of the tree.
// A string with a zero byte inside cannot be read whole through libplist,
// nor written back without losing its tail; a value of no type (a binary
// list's fill object) equals nothing, not even itself. A property list
// holding either is refused.
bool HoldsOnlyUsableValues(plist_t root) {
  std::vector<plist_t> pending{root};
  while (!pending.empty()) {
    plist_t node = pending.back();
    pending.pop_back();
    switch (plist_get_node_type(node)) {
      case PLIST_STRING:
        if (StringBytes(node).find('\0') != std::string_view::npos) return false;
        break;
      case PLIST_NONE:
        return false;
      case PLIST_ARRAY:
        for (uint32_t i = 0, count = plist_array_get_size(node); i < count; ++i) {
          pending.push_back(plist_array_get_item(node, i));
        }
        break;
      case PLIST_DICT: {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
          char* key = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(node, iter, &key, &value);
          if (key == nullptr) break;
          std::free(key);
          pending.push_back(value);
        }
        std::free(iter);
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool PlistEqual(plist_t a, plist_t b) {
  if (a == nullptr || b == nullptr) return a == b;
  plist_type type = plist_get_node_type(a);
  if (type != plist_get_node_type(b)) return false;
  switch (type) {
    case PLIST_DICT:
      return DictionariesEqual(a, b);
    case PLIST_ARRAY: {
      uint32_t count = plist_array_get_size(a);
      if (count != plist_array_get_size(b)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        if (!PlistEqual(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
      }
      return true;
    }
    case PLIST_BOOLEAN: {
      uint8_t x = 0, y = 0;
      plist_get_bool_val(a, &x);
      plist_get_bool_val(b, &y);
      return (x != 0) == (y != 0);
    }
    case PLIST_UINT: {
      // -1 and 2^64 - 1 share their bits; the sign tells them apart.
      std::optional<IntegerValue> x = IntegerValueOf(a), y = IntegerValueOf(b);
      return x && y && x->bits == y->bits && x->isUnsigned == y->isUnsigned;
    }
    case PLIST_REAL: {
      double x = 0, y = 0;
      plist_get_real_val(a, &x);
      plist_get_real_val(b, &y);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case PLIST_STRING:
      return StringBytes(a) == StringBytes(b);
    case PLIST_DATA: {
      char* x = nullptr;
      char* y = nullptr;
      uint64_t lx = 0, ly = 0;
      plist_get_data_val(a, &x, &lx);
      plist_get_data_val(b, &y, &ly);
      MallocText ownX(x), ownY(y);
      return lx == ly && (lx == 0 || std::memcmp(x, y, lx) == 0);
    }
    default:
      // Dates, UIDs and keys never come from this layer; compare what the
      // library knows of them.
      return plist_compare_node_value(a, b) != 0;
  }
}

Plist ParseDictionary(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  Plist owned(root);
  if (owned != nullptr && plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    // A binary list can name a key with a zero byte in it, which libplist
    // aborts on when the key is asked for, or name a key twice, which
    // libplist would find first and a CF dictionary keep last. Its XML form
    // cuts such a key short and keeps one value per key, as reading an XML
    // list does, and is what the rest reads.
    std::optional<std::string> xml = ToXml(owned.get());
    if (!xml || xml->size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    root = nullptr;
    plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &root);
    owned.reset(root);
  }
  if (owned == nullptr || plist_get_node_type(owned.get()) != PLIST_DICT || !HoldsOnlyUsableValues(owned.get())) {
    return nullptr;
  }
  return owned;
}

std::optional<std::string> ToXml(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (xml == nullptr) return std::nullopt;
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

}  // namespace platform::prefs
