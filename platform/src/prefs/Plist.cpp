#include "prefs/Plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "prefs/PlistScalars.h"
#include "base/UniqueFd.h"

namespace platform::prefs {
namespace {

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
    MallocPtr<char> key(rawKey);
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

// The XML tokens as libplist 2.2 reads them, to measure nesting without
// building a tree. The scanner must never count less nesting than libplist
// builds, so it steps over exactly what libplist steps over: processing
// instructions and tag attributes (skipping double-quoted text), comments,
// the document type with its internal subset, and the text of value elements
// with their comments and CDATA sections; and it stops where libplist stops
// reading. What libplist would refuse is malformed here too; a few oddities
// that libplist reads are malformed here, which only refuses them.
class XmlScanner {
 public:
  explicit XmlScanner(std::string_view text) : text_(text) {}

  PlistShape Measure() {
    // true for a dictionary, false for an array; never longer than the limit.
    std::vector<bool> open;
    int deepest = 0;
    // libplist reads no further than the first element when it is a value,
    // or than its end when it is an array or dictionary with content.
    bool rootSeen = false;
    bool rootOpen = false;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return {PlistFault::kNone, deepest};
      if (text_[pos_] != '<' || ++pos_ >= text_.size()) return Malformed();
      if (text_[pos_] == '?') {
        if (!SkipPast("?>", true)) return Malformed();
        continue;
      }
      if (text_[pos_] == '!') {
        if (Follows("!--")) {
          pos_ += 3;
          if (!SkipPast("-->", false)) return Malformed();
        } else if (Follows("!DOCTYPE")) {
          pos_ += 8;
          if (!SkipDoctype()) return Malformed();
        } else {
          return Malformed();
        }
        continue;
      }
      std::optional<Tag> tag = ReadTag();
      if (!tag) return Malformed();
      const std::string_view name = tag->name;
      if (name == "plist" || name == "/plist") continue;
      const bool first = !rootSeen;
      if (name == "array" || name == "dict") {
        rootSeen = true;
        const int level = static_cast<int>(open.size()) + 1;
        if (level > kMaxNesting) return {PlistFault::kTooDeep, level};
        deepest = std::max(deepest, level);
        if (!tag->empty) {
          if (first) rootOpen = true;
          open.push_back(name == "dict");
        }
        continue;
      }
      if (name == "/array" || name == "/dict") {
        if (open.empty() || open.back() != (name == "/dict")) return Malformed();
        open.pop_back();
        if (open.empty() && rootOpen) return {PlistFault::kNone, deepest};
        continue;
      }
      if (name == "key" || name == "string" || name == "integer" || name == "real" || name == "true" ||
          name == "false" || name == "data" || name == "date") {
        rootSeen = true;
        if (!tag->empty && !SkipValueText(name)) return Malformed();
        if (first) return {PlistFault::kNone, deepest};
        continue;
      }
      return Malformed();
    }
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;
  };

  static PlistShape Malformed() { return {PlistFault::kMalformed, 0}; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Follows(std::string_view word) const { return text_.substr(pos_).starts_with(word); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }
  // Steps over double-quoted text starting at pos_; false when it is not closed.
  bool SkipQuoted() {
    size_t close = text_.find('"', pos_ + 1);
    if (close == std::string_view::npos) return false;
    pos_ = close + 1;
    return true;
  }
  // Moves past the next terminator, stepping over double-quoted text when
  // quoted; false when there is none.
  bool SkipPast(std::string_view terminator, bool quoted) {
    while (!AtEnd()) {
      if (Follows(terminator)) {
        pos_ += terminator.size();
        return true;
      }
      if (quoted && text_[pos_] == '"') {
        if (!SkipQuoted()) return false;
        continue;
      }
      ++pos_;
    }
    return false;
  }
  // The rest of <!DOCTYPE …>, with an internal subset in brackets.
  bool SkipDoctype() {
    while (!AtEnd()) {
      char c = text_[pos_];
      if (c == '"') {
        if (!SkipQuoted()) return false;
      } else if (c == '[') {
        return SkipPast("]>", true);
      } else if (c == '>') {
        ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return false;
  }
  // An element tag after its '<': the name runs to a space, '<' or '>';
  // attributes run to the '>' outside double quotes; a '/' before the '>'
  // makes the element empty (and is cut from the name when it ends it).
  std::optional<Tag> ReadTag() {
    const size_t start = pos_;
    while (!AtEnd() && !IsSpace(text_[pos_]) && text_[pos_] != '<' && text_[pos_] != '>') ++pos_;
    Tag tag{text_.substr(start, pos_ - start)};
    while (!AtEnd() && text_[pos_] != '>') {
      if (text_[pos_] == '<') return std::nullopt;
      if (text_[pos_] == '"') {
        if (!SkipQuoted()) return std::nullopt;
        continue;
      }
      ++pos_;
    }
    if (AtEnd()) return std::nullopt;
    if (text_[pos_ - 1] == '/') {
      tag.empty = true;
      if (pos_ - 1 - start < tag.name.size()) tag.name = tag.name.substr(0, pos_ - 1 - start);
    }
    ++pos_;
    return tag;
  }
  // The text of a value element up to and past its closing tag.
  bool SkipValueText(std::string_view name) {
    for (;;) {
      size_t open = text_.find('<', pos_);
      if (open == std::string_view::npos) return false;
      pos_ = open + 1;
      if (Follows("!--")) {
        pos_ += 3;
        if (!SkipPast("-->", false)) return false;
      } else if (Follows("![CDATA[")) {
        pos_ += 8;
        if (!SkipPast("]]>", false)) return false;
      } else if (Follows("/")) {
        ++pos_;
        if (!Follows(name)) return false;
        pos_ += name.size();
        SkipSpace();
        if (AtEnd() || text_[pos_] != '>') return false;
        ++pos_;
        return true;
      } else {
        return false;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// A binary list's object graph as libplist 2.2 unfolds it: from the top
// object, each array, set or dictionary holds copies of the objects it refers
// to, so an object referred to twice is built twice and a list of a few
// hundred bytes can unfold into billions of nodes. The walk measures each
// object once (nesting, and the XML bytes its unfolded copy takes at least),
// with an explicit path instead of recursion; an object on its own path is a
// list that contains itself, which libplist refuses too.
class BinaryScanner {
 public:
  explicit BinaryScanner(std::string_view bytes)
      : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

  PlistShape Measure() {
    constexpr size_t kHeader = 8;  // "bplist00"
    constexpr size_t kTrailer = 32;
    if (size_ < kHeader + kTrailer) return Malformed();
    const uint8_t* trailer = data_ + size_ - kTrailer;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = Number(trailer + 8, 8);
    const uint64_t top = Number(trailer + 16, 8);
    tableAt_ = Number(trailer + 24, 8);
    const uint64_t end = size_ - kTrailer;
    if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || count_ == 0 || top >= count_ ||
        tableAt_ < kHeader || tableAt_ > end || count_ > (end - tableAt_) / offsetSize_) {
      return Malformed();
    }
    state_.assign(count_, kUnseen);
    nesting_.assign(count_, 0);
    cost_.assign(count_, 0);

    if (PlistFault fault = Visit(top); fault != PlistFault::kNone) return {fault, 0};
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next == frame.refCount) {
        const Frame done = frame;
        path_.pop_back();
        state_[done.index] = kMeasured;
        nesting_[done.index] = static_cast<uint8_t>(done.nesting + 1);
        cost_[done.index] = done.cost;
        if (!path_.empty() && !Fold(path_.back(), done.index)) return {PlistFault::kTooLarge, 0};
        continue;
      }
      const uint64_t child = Number(data_ + frame.refsAt + frame.next * refSize_, refSize_);
      if (child >= count_) return Malformed();
      if (state_[child] != kMeasured) {
        // A container is pushed and folded into this frame when it is done.
        if (PlistFault fault = Visit(child); fault != PlistFault::kNone) return {fault, 0};
        if (state_[child] != kMeasured) continue;
      }
      if (!Fold(path_.back(), child)) return {PlistFault::kTooLarge, 0};
    }
    return {PlistFault::kNone, nesting_[top]};
  }

 private:
  enum : uint8_t { kUnseen, kOnPath, kMeasured };
  // The least an unfolded object adds to the XML form: its tags and line.
  static constexpr uint64_t kObjectBytes = 8;
  static constexpr uint32_t kOverBudget = static_cast<uint32_t>(kMaxPlistBytes) + 1;

  struct Frame {
    uint64_t index;
    uint64_t refsAt;
    uint64_t refCount;
    uint64_t next;
    int nesting;    // the deepest nesting among the objects folded in so far
    uint32_t cost;  // kObjectBytes plus the cost of the objects folded in so far
  };

  static PlistShape Malformed() { return {PlistFault::kMalformed, 0}; }

  static uint64_t Number(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | at[i];
    return value;
  }

  // The count or length of an object whose marker's low bits are info; the
  // position moves past an extended length. False when it does not fit
  // before the offset table, where libplist expects every object.
  bool Length(uint8_t info, uint64_t& at, uint64_t& length) const {
    if (info != 0x0F) {
      length = info;
      return true;
    }
    if (at >= tableAt_ || (data_[at] & 0xF0) != 0x10 || (data_[at] & 0x0F) > 3) return false;
    const uint64_t width = uint64_t{1} << (data_[at] & 0x0F);
    ++at;
    if (width > tableAt_ - at) return false;
    length = Number(data_ + at, width);
    at += width;
    return true;
  }

  // Measures a value object at once, or pushes a container on the path.
  PlistFault Visit(uint64_t index) {
    if (state_[index] == kOnPath) return PlistFault::kMalformed;
    uint64_t at = Number(data_ + tableAt_ + index * offsetSize_, offsetSize_);
    if (at < 8 || at >= tableAt_) return PlistFault::kMalformed;
    const uint8_t type = data_[at] >> 4;
    const uint8_t info = data_[at] & 0x0F;
    ++at;
    uint64_t length = 0;
    if (type == 0xA || type == 0xB || type == 0xC || type == 0xD) {
      if (!Length(info, at, length)) return PlistFault::kMalformed;
      // A dictionary lists its keys' references, then its values'.
      const uint64_t refs = type == 0xD ? length * 2 : length;
      if (length > std::numeric_limits<uint64_t>::max() / 2 || refs > (tableAt_ - at) / refSize_) {
        return PlistFault::kMalformed;
      }
      if (path_.size() >= static_cast<size_t>(kMaxNesting)) return PlistFault::kTooDeep;
      state_[index] = kOnPath;
      path_.push_back(Frame{index, at, refs, 0, 0, static_cast<uint32_t>(kObjectBytes)});
      return PlistFault::kNone;
    }
    uint64_t payload = 0;
    if (type >= 0x4 && type <= 0x7) {
      // Data, and strings in their three encodings: their bytes follow.
      if (!Length(info, at, length)) return PlistFault::kMalformed;
      payload = type == 0x6 ? length * 2 : length;
      if (length > tableAt_ || payload > tableAt_ - at) return PlistFault::kMalformed;
    }
    state_[index] = kMeasured;
    cost_[index] = static_cast<uint32_t>(std::min<uint64_t>(kObjectBytes + payload, kOverBudget));
    return PlistFault::kNone;
  }

  // Adds a measured child to the frame; false once the unfolded list is over
  // the budget.
  bool Fold(Frame& frame, uint64_t child) {
    frame.nesting = std::max<int>(frame.nesting, nesting_[child]);
    frame.cost = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{frame.cost} + cost_[child], kOverBudget));
    ++frame.next;
    return frame.cost <= kMaxPlistBytes;
  }

  const uint8_t* data_;
  size_t size_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t tableAt_ = 0;
  std::vector<uint8_t> state_;
  std::vector<uint8_t> nesting_;
  std::vector<uint32_t> cost_;
  std::vector<Frame> path_;
};

}  // namespace

std::string DescribeFault(PlistFault fault) {
  switch (fault) {
    case PlistFault::kNone:
      break;
    case PlistFault::kMalformed:
      return "does not parse as a property list";
    case PlistFault::kTooDeep:
      return "nests arrays and dictionaries more than " + std::to_string(kMaxNesting) + " levels deep";
    case PlistFault::kTooLarge:
      return "is larger than " + std::to_string(kMaxPlistBytes >> 20) + " MiB";
  }
  return "is a property list";
}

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
      uint8_t x = 0;
      uint8_t y = 0;
      plist_get_bool_val(a, &x);
      plist_get_bool_val(b, &y);
      return (x != 0) == (y != 0);
    }
    case PLIST_UINT: {
      // -1 and 2^64 - 1 share their bits; the sign tells them apart.
      std::optional<IntegerValue> x = IntegerValueOf(a);
      std::optional<IntegerValue> y = IntegerValueOf(b);
      return x && y && x->bits == y->bits && x->isUnsigned == y->isUnsigned;
    }
    case PLIST_REAL: {
      double x = 0;
      double y = 0;
      plist_get_real_val(a, &x);
      plist_get_real_val(b, &y);
      // The same bits, not the same value: NaN equals itself and -0 differs from 0.
      return std::memcmp(&x, &y, sizeof x) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
    }
    case PLIST_STRING:
      return StringBytes(a) == StringBytes(b);
    case PLIST_DATA: {
      char* x = nullptr;
      char* y = nullptr;
      uint64_t lx = 0;
      uint64_t ly = 0;
      plist_get_data_val(a, &x, &lx);
      plist_get_data_val(b, &y, &ly);
      MallocPtr<char> ownX(x);
      MallocPtr<char> ownY(y);
      return lx == ly && (lx == 0 || std::memcmp(x, y, lx) == 0);
    }
    default:
      // Dates, UIDs and keys never come from this layer; compare what the
      // library knows of them.
      return plist_compare_node_value(a, b) != 0;
  }
}

int PlistNesting(plist_t node) {
  if (node == nullptr) return 0;
  std::vector<std::pair<plist_t, int>> pending{{node, 1}};
  int deepest = 0;
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    switch (plist_get_node_type(value)) {
      case PLIST_ARRAY:
        deepest = std::max(deepest, level);
        for (uint32_t i = 0, count = plist_array_get_size(value); i < count; ++i) {
          pending.emplace_back(plist_array_get_item(value, i), level + 1);
        }
        break;
      case PLIST_DICT: {
        deepest = std::max(deepest, level);
        // Keys are not asked for: libplist aborts on a key holding a zero
        // byte, which a binary list can have.
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(value, &iter);
        for (;;) {
          plist_t item = nullptr;
          plist_dict_next_item(value, iter, nullptr, &item);
          if (item == nullptr) break;
          pending.emplace_back(item, level + 1);
        }
        std::free(iter);
        break;
      }
      default:
        break;
    }
  }
  return deepest;
}

PlistShape MeasurePlist(std::string_view bytes) {
  if (bytes.empty()) return {PlistFault::kMalformed, 0};
  if (bytes.size() > kMaxPlistBytes) return {PlistFault::kTooLarge, 0};
  // The same test libplist makes to choose its parser.
  if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) return BinaryScanner(bytes).Measure();
  return XmlScanner(bytes).Measure();
}

Plist ParsePlist(std::string_view bytes, PlistFault* fault) {
  PlistShape shape = MeasurePlist(bytes);
  plist_t root = nullptr;
  if (shape.fault == PlistFault::kNone) {
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) shape.fault = PlistFault::kMalformed;
  }
  if (fault != nullptr) *fault = shape.fault;
  return Plist(root);
}

Plist ParseDictionary(std::string_view bytes, PlistFault* fault) {
  PlistFault found = PlistFault::kNone;
  Plist owned = ParsePlist(bytes, &found);
  if (owned && plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    // A binary list can name a key with a zero byte in it, which libplist
    // aborts on when the key is asked for, or name a key twice, which
    // libplist would find first and a CF dictionary keep last. Its XML form
    // cuts such a key short and keeps one value per key, as reading an XML
    // list does, and is what the rest reads. It is also the form the list is
    // written back in, so it must stay within the size limit.
    std::optional<std::string> xml = ToXml(owned.get());
    owned.Reset();
    if (!xml) {
      found = PlistFault::kMalformed;
    } else if (xml->size() > kMaxPlistBytes) {
      found = PlistFault::kTooLarge;
    } else {
      plist_t root = nullptr;
      plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &root);
      owned.Reset(root);
    }
  }
  if (owned && (plist_get_node_type(owned.get()) != PLIST_DICT || !HoldsOnlyUsableValues(owned.get()))) {
    owned.Reset();
  }
  if (!owned && found == PlistFault::kNone) found = PlistFault::kMalformed;
  if (fault != nullptr) *fault = found;
  return owned;
}

std::optional<std::string> ReadPlistBytes(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the caller.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxPlistBytes) {
    return std::nullopt;
  }
  // Reads one byte past the size, so that a file that grew meanwhile is
  // refused rather than cut short.
  std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (done > kMaxPlistBytes) return std::nullopt;
  bytes.resize(done);
  return bytes;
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
