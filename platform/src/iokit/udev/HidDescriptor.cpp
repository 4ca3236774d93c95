// The HID report descriptor parser and the input report splitter.
#include "iokit/udev/HidDescriptor.h"

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <array>
#include <optional>

namespace platform::iokit::hid {
namespace {

// Walks a HID report descriptor item by item, building a tree of elements and a flat list of input
// bit fields, then uses that list to turn raw reports into value changes. Global and local items
// only build up state; a main item consumes it, so an element takes its size, usage and report ID
// from the items before it. ParseDescriptor runs a Parser over the bytes, ElementsToCF converts
// the tree, and ReportSplitter copies the field list and remembers the last values. Cookies tie
// the two results together: a change carries the cookie of its element in the tree.
enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };

// Main item tags.
constexpr uint8_t kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC;
// Global item tags.
constexpr uint8_t kUsagePage = 0x0, kLogicalMinimum = 0x1, kReportSize = 0x7, kReportID = 0x8, kReportCount = 0x9,
                  kPush = 0xA, kPop = 0xB;
// Local item tags.
constexpr uint8_t kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2;
constexpr uint8_t kLongItemPrefix = 0xFE;

constexpr uint16_t kPageGenericDesktop = 0x01;
constexpr uint16_t kPageButton = 0x09;

// State that persists from one main item to the next until another global item changes it. Push
// and Pop save and restore it as a whole, report ID included.
struct GlobalState {
  uint16_t usagePage = 0;
  int32_t logicalMinimum = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint8_t reportID = 0;
};

// A usage with the page it was given in (0: the current global page).
struct Usage {
  uint16_t page = 0;
  uint16_t id = 0;
  // Tells a page given with the usage from one still to be filled in; Resolve replaces page only
  // while this is false.
  bool hasPage = false;
};

// State that applies to the next main item only; Main resets it after handling that item.
struct LocalState {
  std::vector<Usage> usages;
  std::optional<uint32_t> minimum;
  std::optional<uint32_t> maximum;
  bool overflow = false;
};

// Assembles little-endian item data: the bytes 34 12 give 0x1234. Empty data gives 0.
uint32_t Unsigned(std::span<const uint8_t> data) {
  uint32_t value = 0;
  for (size_t i = 0; i < data.size(); ++i) value |= static_cast<uint32_t>(data[i]) << (8 * i);
  return value;
}

// Sign-extends from the width the item was stored in, so the single byte FF is -1 while the two
// bytes FF 00 are 255.
int32_t Signed(std::span<const uint8_t> data) {
  uint32_t value = Unsigned(data);
  if (data.size() == 1) return static_cast<int8_t>(value);
  if (data.size() == 2) return static_cast<int16_t>(value);
  return static_cast<int32_t>(value);
}

Usage MakeUsage(uint32_t raw, size_t dataSize) {
  // A four-byte usage carries its own page in the high half.
  if (dataSize == 4) return Usage{static_cast<uint16_t>(raw >> 16), static_cast<uint16_t>(raw), true};
  return Usage{0, static_cast<uint16_t>(raw), false};
}

// Expects a usage already resolved to its page. Array fields, where variable is false, are misc
// even on the button page, since their values are not the state of one button.
uint32_t InputType(const Usage& usage, bool variable) {
  if (usage.page == kPageButton && variable) return kTypeInputButton;
  if (usage.page == kPageGenericDesktop && variable && usage.id >= 0x30 && usage.id <= 0x38) return kTypeInputAxis;
  return kTypeInputMisc;
}

class Parser {
 public:
  Descriptor Run(std::span<const uint8_t> bytes) {
    stack_.push_back(&result_.elements);
    size_t at = 0;
    while (at < bytes.size()) {
      uint8_t prefix = bytes[at];
      // Must be tested before the short-item decoding, which would read 0xFE as the reserved type
      // and fail the whole parse.
      if (prefix == kLongItemPrefix) {
        // Long items carry no meaning any device of ours uses; skip them.
        if (bytes.size() - at < 3) return Fail();
        size_t length = bytes[at + 1];
        // The check above guarantees three remaining bytes, so this unsigned subtraction cannot
        // wrap.
        if (bytes.size() - at - 3 < length) return Fail();
        at += 3 + length;
        continue;
      }
      size_t dataSize = prefix & 0x3;
      // The two size bits encode 0, 1, 2 or 4 bytes. Prefix 0x05, for example, is one data byte,
      // type 1 (global), tag 0 (usage page).
      if (dataSize == 3) dataSize = 4;
      if (bytes.size() - at - 1 < dataSize) return Fail();
      std::span<const uint8_t> data = bytes.subspan(at + 1, dataSize);
      at += 1 + dataSize;
      uint8_t type = (prefix >> 2) & 0x3;
      uint8_t tag = prefix >> 4;
      bool good = true;
      switch (type) {
        case kMain:
          good = Main(tag, data);
          break;
        case kGlobal:
          good = Global(tag, data);
          break;
        case kLocal:
          good = Local(tag, data);
          break;
        default:
          good = false;
          break;
      }
      if (!good) return Fail();
    }
    // A collection left open is a malformed descriptor.
    result_.ok = stack_.size() == 1;
    return std::move(result_);
  }

 private:
  Descriptor Fail() {
    result_.ok = false;
    return std::move(result_);
  }

  // Collections and values draw on the same budget: element 4096 is accepted and the next one
  // fails the parse.
  bool Count() { return ++elementCount_ <= kMaxElements; }

  bool Main(uint8_t tag, std::span<const uint8_t> data) {
    bool good = true;
    switch (tag) {
      case kInput:
        good = Fields(kInput, Unsigned(data));
        break;
      case kOutput:
        good = Fields(kOutput, Unsigned(data));
        break;
      case kFeature:
        good = Fields(kFeature, Unsigned(data));
        break;
      case kCollection: {
        // The stack also holds the top-level list, so its size is the open depth plus one: with 32
        // collections open it is 33 and another is refused.
        if (stack_.size() > kMaxCollectionDepth || !Count()) return false;
        Element collection;
        // Collections and values share one counter, numbered as they are met: a collection with
        // cookie 1 holding two values gives them 2 and 3.
        collection.cookie = nextCookie_++;
        collection.type = kTypeCollection;
        Usage usage = local_.usages.empty() ? Usage{} : Resolve(local_.usages.front());
        if (local_.usages.empty() && local_.minimum) usage = Resolve(MakeUsage(*local_.minimum, 0));
        collection.usagePage = usage.hasPage ? usage.page : global_.usagePage;
        collection.usage = usage.id;
        collection.reportID = global_.reportID;
        stack_.back()->push_back(std::move(collection));
        // The collection has to be in its parent's list before the address of its children is
        // taken; a pointer into the local variable would dangle.
        stack_.push_back(&stack_.back()->back().children);
        break;
      }
      case kEndCollection:
        // The bottom entry is the top-level list, which no end item may pop.
        if (stack_.size() <= 1) return false;
        stack_.pop_back();
        break;
      default:
        break;  // Reserved main items carry nothing we use.
    }
    local_ = LocalState{};
    return good;
  }

  // Runs when the main item arrives, not when the usage is read, so a usage page item that follows
  // the usage still applies to it.
  Usage Resolve(Usage usage) const {
    if (!usage.hasPage) {
      usage.page = global_.usagePage;
      usage.hasPage = true;
    }
    return usage;
  }

  // The usages of a main item's values, one for each; the last repeats when
  // there are fewer usages than values.
  std::vector<Usage> UsageList() const {
    std::vector<Usage> usages;
    for (const Usage& usage : local_.usages) usages.push_back(Resolve(usage));
    if (local_.minimum && local_.maximum && *local_.minimum <= *local_.maximum) {
      uint32_t page = *local_.minimum >> 16;
      // The counter is 32 bits wide so that a range ending at 0xFFFF terminates; a 16-bit one
      // would wrap to 0.
      for (uint32_t id = *local_.minimum & 0xFFFF; id <= (*local_.maximum & 0xFFFF); ++id) {
        if (usages.size() >= kMaxUsagesPerItem) break;
        Usage usage{static_cast<uint16_t>(page), static_cast<uint16_t>(id), page != 0};
        usages.push_back(Resolve(usage));
      }
    }
    return usages;
  }

  bool Fields(uint8_t kind, uint32_t flags) {
    if (local_.overflow) return false;
    // Cannot overflow: Global caps the size at 32 and the count at 1024, so the product is at most
    // 32768, which is also kMaxReportBits.
    uint32_t bits = global_.reportSize * global_.reportCount;
    // Each kind and report ID has its own running offset, so items for different reports may be
    // interleaved. The reference lets the addition at the end advance the stored value.
    uint32_t& offset = offsets_[KindIndex(kind)][global_.reportID];
    if (offset + bits > kMaxReportBits) return false;
    bool constant = (flags & 0x1) != 0;
    bool variable = (flags & 0x2) != 0;
    std::vector<Usage> usages = UsageList();
    // Constant values are padding: they take room in the report but are
    // no element.
    if (!constant && global_.reportSize > 0) {
      for (uint32_t i = 0; i < global_.reportCount; ++i) {
        if (!Count()) return false;
        // With three usages and a count of eight, values 3 to 7 all take the third usage. With
        // none, the value gets usage 0 on the current page.
        Usage usage = usages.empty() ? Resolve(Usage{}) : usages[std::min<size_t>(i, usages.size() - 1)];
        Element element;
        element.cookie = nextCookie_++;
        element.type = kind == kInput ? InputType(usage, variable) : kind == kOutput ? kTypeOutput : kTypeFeature;
        element.usagePage = usage.page;
        element.usage = usage.id;
        element.size = global_.reportSize;
        element.reportID = global_.reportID;
        // Only input values can arrive in reports the splitter reads, so output and feature
        // elements appear in the tree alone.
        if (kind == kInput) {
          result_.inputFields.push_back(Field{element.cookie, element.type, global_.reportID,
                                              offset + i * global_.reportSize, global_.reportSize,
                                              global_.logicalMinimum < 0});
        }
        stack_.back()->push_back(std::move(element));
      }
    }
    // Padding advances the offset too: after three 1-bit buttons and five constant bits, the next
    // field starts at bit 8.
    offset += bits;
    return true;
  }

  static size_t KindIndex(uint8_t kind) { return kind == kInput ? 0 : kind == kOutput ? 1 : 2; }

  bool Global(uint8_t tag, std::span<const uint8_t> data) {
    switch (tag) {
      case kUsagePage:
        global_.usagePage = static_cast<uint16_t>(Unsigned(data));
        break;
      case kLogicalMinimum:
        global_.logicalMinimum = Signed(data);
        break;
      case kReportSize: {
        uint32_t size = Unsigned(data);
        // The splitter gathers a value in 32 bits, so a wider field would not fit.
        if (size > 32) return false;
        global_.reportSize = size;
        break;
      }
      case kReportCount: {
        uint32_t count = Unsigned(data);
        if (count > kMaxReportCount) return false;
        global_.reportCount = count;
        break;
      }
      case kReportID: {
        uint32_t id = Unsigned(data);
        // ID 0 is refused because reportID 0 stands for a descriptor that has declared none.
        if (id == 0 || id > 255) return false;
        global_.reportID = static_cast<uint8_t>(id);
        result_.usesReportIDs = true;
        break;
      }
      case kPush:
        if (pushed_.size() >= kMaxPushDepth) return false;
        pushed_.push_back(global_);
        break;
      case kPop:
        if (pushed_.empty()) return false;
        // Offsets are kept outside this state, so a pop does not rewind the position within a
        // report.
        global_ = pushed_.back();
        pushed_.pop_back();
        break;
      default:
        break;  // Maximums, physical range and units do not shape the tree.
    }
    return true;
  }

  bool Local(uint8_t tag, std::span<const uint8_t> data) {
    uint32_t raw = Unsigned(data);
    switch (tag) {
      case kUsage:
        if (local_.usages.size() >= kMaxUsagesPerItem) {
          // Only noted here; Fields turns it into a parse failure when a value item uses the list.
          local_.overflow = true;
        } else {
          local_.usages.push_back(MakeUsage(raw, data.size()));
        }
        break;
      case kUsageMinimum:
        // A four-byte bound keeps its page in the high half: 0x00090001 is usage 1 on page 9.
        // Shorter ones leave it 0, which UsageList takes as the current page.
        local_.minimum = data.size() == 4 ? raw : (raw & 0xFFFF);
        break;
      case kUsageMaximum:
        local_.maximum = data.size() == 4 ? raw : (raw & 0xFFFF);
        break;
      default:
        break;  // Designators and strings are not published.
    }
    return true;
  }

  Descriptor result_;
  GlobalState global_;
  LocalState local_;
  std::vector<GlobalState> pushed_;
  // The element list new elements go into: the top level, then each open
  // collection's children. Pointers stay valid: an outer list only grows
  // while an inner collection is closed.
  std::vector<std::vector<Element>*> stack_;
  std::array<std::array<uint32_t, 256>, 3> offsets_{};
  uint32_t nextCookie_ = 1;
  size_t elementCount_ = 0;
};

void SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, int64_t value) {
  CFRef<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  if (number) CFDictionarySetValue(dictionary, key, number.get());
}

}  // namespace

// A fresh Parser for each call, so cookies, offsets and global state start over.
Descriptor ParseDescriptor(std::span<const uint8_t> bytes) { return Parser().Run(bytes); }

// Recurses into collections. A failed array or dictionary at any depth makes the whole result
// null, so callers do not get a tree with branches missing; a number that cannot be made only
// leaves its key out.
CFRef<CFArrayRef> ElementsToCF(const std::vector<Element>& elements) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (array == nullptr) return CFRef<CFArrayRef>();
  // Owns the array from here on, so the early returns in the loop release it. The array and
  // dictionary retain what is put in them, which lets the per-element owners let go at the end of
  // each pass.
  CFRef<CFArrayRef> owner(array);
  for (const Element& element : elements) {
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (dictionary == nullptr) return CFRef<CFArrayRef>();
    CFRef<CFDictionaryRef> dictionaryOwner(dictionary);
    SetNumber(dictionary, CFSTR("ElementCookie"), element.cookie);
    SetNumber(dictionary, CFSTR("Type"), element.type);
    SetNumber(dictionary, CFSTR("UsagePage"), element.usagePage);
    SetNumber(dictionary, CFSTR("Usage"), element.usage);
    SetNumber(dictionary, CFSTR("ReportID"), element.reportID);
    if (element.type == kTypeCollection) {
      // The panel code tells values from collections by "Size": a
      // collection has none.
      CFRef<CFArrayRef> children = ElementsToCF(element.children);
      if (!children) return CFRef<CFArrayRef>();
      CFDictionarySetValue(dictionary, CFSTR("Elements"), children.get());
    } else {
      SetNumber(dictionary, CFSTR("Size"), element.size);
    }
    CFArrayAppendValue(array, dictionary);
  }
  return owner;
}

// fields_ is a copy, so the descriptor need not outlive the splitter. values_ runs parallel to it:
// index i is the last value of field i.
ReportSplitter::ReportSplitter(const Descriptor& descriptor)
    : usesReportIDs_(descriptor.usesReportIDs),
      fields_(descriptor.inputFields),
      values_(descriptor.inputFields.size(), 0) {}

void ReportSplitter::Split(std::span<const uint8_t> report, uint64_t timestamp, ChangeBurst& changes) {
  uint8_t reportID = 0;
  if (usesReportIDs_) {
    if (report.empty()) return;
    reportID = report[0];
    // Field offsets count from after the ID byte, so it is dropped before any bit is addressed.
    report = report.subspan(1);
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field& field = fields_[i];
    if (field.reportID != reportID || field.bitSize == 0) continue;
    // Rounds the field's end up to whole bytes: a 10-bit field at offset 8 ends at bit 18 and
    // needs 3 bytes. The sum is made in 64 bits so that it cannot wrap.
    if ((static_cast<uint64_t>(field.bitOffset) + field.bitSize + 7) / 8 > report.size()) continue;
    uint32_t raw = 0;
    for (uint32_t bit = 0; bit < field.bitSize; ++bit) {
      uint32_t at = field.bitOffset + bit;
      // Bits run from the lowest of each byte upwards, and the first bit read is the lowest of the
      // value, so fields may start anywhere and cross bytes.
      raw |= static_cast<uint32_t>((report[at / 8] >> (at % 8)) & 1U) << bit;
    }
    int32_t value;
    // Extends the sign of a narrow field: 8 bits holding 0x81 become 0xFFFFFF81, or -127. A 32-bit
    // field needs no extension, and shifting by 32 would be undefined.
    if (field.isSigned && field.bitSize < 32 && (raw & (1U << (field.bitSize - 1))) != 0) {
      value = static_cast<int32_t>(raw | (~0U << field.bitSize));
    } else {
      value = static_cast<int32_t>(raw);
    }
    if (value == values_[i]) continue;
    values_[i] = value;
    changes.push_back(ElementChange{field.cookie, value, timestamp});
  }
}

}  // namespace platform::iokit::hid
