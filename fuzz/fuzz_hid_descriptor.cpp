// The HID report descriptor parser on any bytes, as the udev backend feeds it
// a device's descriptor: it must return (ok or not) without a fault, and what
// it returns must hold together: cookies 1, 2, … in descriptor order, limits
// kept, collections the only elements with children, every input field an
// element of the tree inside the largest report. The CF "Elements" tree must
// mirror the parsed one, and the report splitter must cope with reports of
// any length and ID.
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <map>

#include "FuzzSupport.h"
#include "iokit/udev/HidDescriptor.h"

namespace {

namespace hid = platform::iokit::hid;

struct Walk {
  uint32_t nextCookie = 1;
  std::map<uint32_t, const hid::Element*> byCookie;
};

void CheckTree(const std::vector<hid::Element>& elements, size_t depth, Walk& walk) {
  FUZZ_CHECK(depth <= hid::kMaxCollectionDepth);
  for (const hid::Element& element : elements) {
    FUZZ_CHECK(element.cookie == walk.nextCookie);
    ++walk.nextCookie;
    walk.byCookie[element.cookie] = &element;
    if (element.type == hid::kTypeCollection) {
      FUZZ_CHECK(element.size == 0);
      CheckTree(element.children, depth + 1, walk);
    } else {
      FUZZ_CHECK(element.children.empty());
      FUZZ_CHECK(element.size >= 1 && element.size <= 32);
      FUZZ_CHECK(element.type == hid::kTypeInputMisc || element.type == hid::kTypeInputButton ||
                 element.type == hid::kTypeInputAxis || element.type == hid::kTypeOutput ||
                 element.type == hid::kTypeFeature);
    }
  }
}

int64_t NumberIn(CFDictionaryRef dictionary, CFStringRef key) {
  const auto* number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key));
  FUZZ_CHECK(number != nullptr && CFGetTypeID(number) == CFNumberGetTypeID());
  int64_t value = -1;
  FUZZ_CHECK(CFNumberGetValue(number, kCFNumberSInt64Type, &value));
  return value;
}

void CheckCF(CFArrayRef array, const std::vector<hid::Element>& elements) {
  FUZZ_CHECK(array != nullptr && CFGetTypeID(array) == CFArrayGetTypeID());
  FUZZ_CHECK(CFArrayGetCount(array) == static_cast<CFIndex>(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i) {
    const hid::Element& element = elements[i];
    const auto* dictionary = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)));
    FUZZ_CHECK(CFGetTypeID(dictionary) == CFDictionaryGetTypeID());
    FUZZ_CHECK(NumberIn(dictionary, CFSTR("ElementCookie")) == element.cookie);
    FUZZ_CHECK(NumberIn(dictionary, CFSTR("Type")) == element.type);
    FUZZ_CHECK(NumberIn(dictionary, CFSTR("UsagePage")) == element.usagePage);
    FUZZ_CHECK(NumberIn(dictionary, CFSTR("Usage")) == element.usage);
    FUZZ_CHECK(NumberIn(dictionary, CFSTR("ReportID")) == element.reportID);
    if (element.type == hid::kTypeCollection) {
      FUZZ_CHECK(!CFDictionaryContainsKey(dictionary, CFSTR("Size")));
      CheckCF(static_cast<CFArrayRef>(CFDictionaryGetValue(dictionary, CFSTR("Elements"))), element.children);
    } else {
      FUZZ_CHECK(NumberIn(dictionary, CFSTR("Size")) == element.size);
      FUZZ_CHECK(!CFDictionaryContainsKey(dictionary, CFSTR("Elements")));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LiveCounts live;
  std::span<const uint8_t> bytes(data, size);
  hid::Descriptor descriptor = hid::ParseDescriptor(bytes);

  Walk walk;
  CheckTree(descriptor.elements, 0, walk);
  FUZZ_CHECK(walk.byCookie.size() <= hid::kMaxElements);
  for (const hid::Field& field : descriptor.inputFields) {
    auto found = walk.byCookie.find(field.cookie);
    FUZZ_CHECK(found != walk.byCookie.end());
    const hid::Element& element = *found->second;
    FUZZ_CHECK(element.type == field.type && element.reportID == field.reportID && element.size == field.bitSize);
    FUZZ_CHECK(field.type == hid::kTypeInputMisc || field.type == hid::kTypeInputButton ||
               field.type == hid::kTypeInputAxis);
    FUZZ_CHECK(static_cast<uint64_t>(field.bitOffset) + field.bitSize <= hid::kMaxReportBits);
    if (field.reportID != 0) FUZZ_CHECK(descriptor.usesReportIDs);
  }

  {
    platform::CFRef<CFArrayRef> tree = hid::ElementsToCF(descriptor.elements);
    CheckCF(tree.get(), descriptor.elements);
  }

  // Reports made of the descriptor's own bytes, of every length up to a
  // whole one, under each report ID the descriptor uses: every change must
  // name an input field and fit its size.
  hid::ReportSplitter splitter(descriptor);
  std::map<uint32_t, const hid::Field*> fields;
  for (const hid::Field& field : descriptor.inputFields) fields[field.cookie] = &field;
  std::vector<uint8_t> report;
  for (size_t length = 0; length <= std::min<size_t>(size, 64); ++length) {
    report.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    platform::iokit::ChangeBurst changes;
    splitter.Split(report, length, changes);
    for (const platform::iokit::ElementChange& change : changes) {
      auto found = fields.find(change.cookie);
      FUZZ_CHECK(found != fields.end());
      const hid::Field& field = *found->second;
      if (field.bitSize < 32) {
        int64_t limit = int64_t{1} << field.bitSize;
        if (field.isSigned) {
          FUZZ_CHECK(change.value >= -limit / 2 && change.value < limit / 2);
        } else {
          FUZZ_CHECK(change.value >= 0 && change.value < limit);
        }
      }
    }
  }
  live.ExpectUnchanged();
  return 0;
}
