// HID report descriptors: the parser that turns a device's descriptor into
// the element tree the IOKit layer publishes as "Elements", and the splitter
// that turns the device's input reports into element value changes. Both are
// pure (no I/O) so that they can be tested, and fuzzed, on plain bytes.
#pragma once

#include <CoreFoundation/CFArray.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "iokit/Backend.h"
#include "base/CFRef.h"

namespace platform::iokit::hid {

// Limits that keep a hostile or broken descriptor from costing more than a
// real one ever needs. Exceeding one is a parse error.
inline constexpr size_t kMaxCollectionDepth = 32;
inline constexpr size_t kMaxPushDepth = 16;
inline constexpr size_t kMaxElements = 4096;
inline constexpr size_t kMaxUsagesPerItem = 1024;
inline constexpr uint32_t kMaxReportCount = 1024;
inline constexpr uint32_t kMaxReportBits = 8 * 4096;

// Element types, as the IOKit element dictionaries carry them.
inline constexpr uint32_t kTypeInputMisc = 1;
inline constexpr uint32_t kTypeInputButton = 2;
inline constexpr uint32_t kTypeInputAxis = 3;
inline constexpr uint32_t kTypeOutput = 129;
inline constexpr uint32_t kTypeFeature = 257;
inline constexpr uint32_t kTypeCollection = 513;

struct Element {
  uint32_t cookie = 0;  // 1, 2, … in descriptor order
  uint32_t type = 0;
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  uint32_t size = 0;  // bits of one value; 0 for collections
  uint8_t reportID = 0;
  std::vector<Element> children;  // collections only
};

// Where one element's value lives in a report.
struct Field {
  uint32_t cookie = 0;
  uint32_t type = 0;
  uint8_t reportID = 0;
  uint32_t bitOffset = 0;  // after the report ID byte, when there is one
  uint32_t bitSize = 0;
  bool isSigned = false;
};

struct Descriptor {
  // False when the bytes were malformed or over a limit; the tree then holds
  // what was parsed before the fault.
  bool ok = false;
  // True when the descriptor declares report IDs: every report then starts
  // with its ID byte.
  bool usesReportIDs = false;
  std::vector<Element> elements;
  std::vector<Field> inputFields;  // in descriptor order
};

Descriptor ParseDescriptor(std::span<const uint8_t> bytes);

// The tree as the "Elements" array of CF dictionaries; null when the layer
// cannot allocate.
CFRef<CFArrayRef> ElementsToCF(const std::vector<Element>& elements);

// Keeps the last value of each input field of one device and reports what
// changed. Every field starts at 0, the state of a device nobody has touched.
class ReportSplitter {
 public:
  explicit ReportSplitter(const Descriptor& descriptor);
  // Appends one change per field of this report whose value differs from
  // the last report. Reports with an unknown ID are ignored; fields past the
  // end of a short report keep their value.
  void Split(std::span<const uint8_t> report, uint64_t timestamp, ChangeBurst& changes);

 private:
  bool usesReportIDs_;
  std::vector<Field> fields_;
  std::vector<int32_t> values_;
};

}  // namespace platform::iokit::hid
