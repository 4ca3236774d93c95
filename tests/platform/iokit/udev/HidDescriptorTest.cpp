// The HID report descriptor parser and the input report splitter of the
// udev backend, on plain bytes.
#include <gtest/gtest.h>

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <random>
#include <string>
#include <vector>

#include "PanelDescriptor.h"
#include "Sandbox.h"
#include "Seed.h"
#include "iokit/udev/HidDescriptor.h"

namespace hid = platform::iokit::hid;
using Bytes = std::vector<uint8_t>;

namespace {

// "cookie:type:page/usage:size:reportID" per element, children in brackets,
// so that a whole tree is one comparable line.
std::string Render(const std::vector<hid::Element>& elements) {
  std::string out;
  for (const hid::Element& e : elements) {
    // The separator goes in front of every element but the first, so the line has no trailing
    // space to upset the comparison.
    if (!out.empty()) out += " ";
    out += std::to_string(e.cookie) + ":" + std::to_string(e.type) + ":" + std::to_string(e.usagePage) + "/" +
           std::to_string(e.usage) + ":" + std::to_string(e.size) + ":" + std::to_string(e.reportID);
    // Brackets follow the type, not the number of children, so an empty collection still shows as
    // "[]".
    if (e.type == hid::kTypeCollection) out += "[" + Render(e.children) + "]";
  }
  return out;
}

const Bytes& kPanel = testing_support::kPanelDescriptor;

// A descriptor and the line Render must give for it.
struct TreeCase {
  const char* name;
  Bytes bytes;
  std::string tree;
};

// Types are 1 for misc input, 2 for button, 3 for axis, 129 for output, 257 for feature and 513
// for collection; pages are in decimal, so 65280 is 0xFF00. Cookies count up from 1 in descriptor
// order, a collection before its children: in "panel" the outer collection is 1, the inner one 2
// with 3 and 4 inside, and the last field is 5.
const TreeCase kTreeCases[] = {
    {"panel", kPanel, "1:513:65280/1:0:0[2:513:65280/2:0:0[3:1:65280/8:8:0 4:1:65280/9:8:0] 5:1:65280/3:8:0]"},
    // Three buttons from a usage range, then five bits of padding (no element).
    {"usage range",
     {0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75,
      0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x01},
     "1:2:9/1:1:0 2:2:9/2:1:0 3:2:9/3:1:0"},
    // Mouse axes X and Y, signed 8 bits: axis elements.
    {"mouse axes",
     {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
      0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0},
     "1:513:1/2:0:0[2:3:1/48:8:0 3:3:1/49:8:0]"},
    // Two reports: ID 1 input and ID 2 feature.
    {"report IDs",
     {0x06, 0x00, 0xFF, 0x85, 0x01, 0x09, 0x08, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x02, 0x09, 0x09, 0xB1, 0x02},
     "1:1:65280/8:8:1 2:257:65280/9:8:2"},
    // Push keeps page and size; the pushed state comes back after pop.
    {"push and pop",
     {0x06, 0x00, 0xFF, 0x75, 0x08, 0x95, 0x01, 0xA4, 0x05, 0x09, 0x75,
      0x01, 0x09, 0x01, 0x81, 0x02, 0xB4, 0x09, 0x03, 0x81, 0x02},
     "1:2:9/1:1:0 2:1:65280/3:8:0"},
    // A long item is skipped whole; a four-byte usage carries its own page.
    {"long item and extended usage",
     {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x0B, 0x05, 0x00, 0x0C, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     "1:1:12/5:8:0"},
    {"empty", {}, ""},
};

TEST(HidDescriptorTest, ParsesDescriptorsIntoElementTrees) {
  for (const TreeCase& c : kTreeCases) {
    SCOPED_TRACE(c.name);
    hid::Descriptor d = hid::ParseDescriptor(c.bytes);
    // An empty descriptor counts as well formed too; it just has no elements.
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(Render(d.elements), c.tree);
  }
}

TEST(HidDescriptorTest, ParsesABootKeyboard) {
  const Bytes keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                          0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                          0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
                          0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                          0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
  hid::Descriptor d = hid::ParseDescriptor(keyboard);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.elements.size(), 1u);
  const auto& children = d.elements[0].children;
  // Eight modifier keys, five LED outputs, six key slots; padding is none.
  ASSERT_EQ(children.size(), 19u);
  // Modifier keys are variable one-bit values of the keyboard page: misc
  // inputs (only the button page makes buttons).
  EXPECT_EQ(Render({children[0]}), "2:1:7/224:1:0");
  // The usage range runs from 0xE0 to 0xE7, which is 224 to 231, so the eighth key has usage 231
  // and cookie 9.
  EXPECT_EQ(Render({children[7]}), "9:1:7/231:1:0");
  // Outputs draw their cookies from the same sequence as inputs, so the first LED follows the last
  // modifier with 10.
  EXPECT_EQ(Render({children[8]}), "10:129:8/1:1:0");
  EXPECT_EQ(Render({children[13]}), "15:1:7/0:8:0");
  // Eight modifiers and six key slots. The five LEDs are outputs and have no place among the input
  // fields, and their bits do not move the input offsets either.
  ASSERT_EQ(d.inputFields.size(), 14u);
  // The key slots follow the modifier byte and the reserved byte.
  EXPECT_EQ(d.inputFields[8].bitOffset, 16u);
}

TEST(HidDescriptorTest, MalformedDescriptorsFailWithoutCrashing) {
  struct Case {
    const char* name;
    Bytes bytes;
    // What Render gives for the elements kept although the parse failed.
    std::string partialTree;
  };
  // Some values sit just past a limit: 0x75 0x21 asks for fields of 33 bits, and 0x96 0xFF 0xFF
  // for a count of 65535.
  const Case cases[] = {
      {"truncated item data", {0x06, 0x00}, ""},
      {"truncated long item", {0xFE, 0x05, 0x10, 0x00}, ""},
      {"end without collection", {0xC0}, ""},
      {"collection left open", {0x09, 0x01, 0xA1, 0x01}, "1:513:0/1:0:0[]"},
      {"report size over 32 bits", {0x75, 0x21}, ""},
      {"report count absurd", {0x96, 0xFF, 0xFF}, ""},
      {"report ID zero", {0x85, 0x00}, ""},
      {"pop without push", {0xB4}, ""},
      {"reserved item type", {0x0C}, ""},
      {"report too long", {0x75, 0x20, 0x96, 0x00, 0x04, 0x81, 0x02, 0x81, 0x02}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hid::Descriptor d = hid::ParseDescriptor(c.bytes);
    EXPECT_FALSE(d.ok);
    if (std::string(c.name) != "report too long") {
      EXPECT_EQ(Render(d.elements), c.partialTree);
    } else {
      // Each input item asks for 1024 fields of 32 bits, or 4096 bytes. The first fits and the
      // second is refused as a whole, so exactly 1024 fields remain; the tree would be too long to
      // write out in the table.
      EXPECT_EQ(d.inputFields.size(), 1024u);
    }
  }
  // Elements parsed before the fault stay.
  Bytes truncatedPanel(kPanel.begin(), kPanel.end() - 8);
  hid::Descriptor d = hid::ParseDescriptor(truncatedPanel);
  EXPECT_FALSE(d.ok);
  // Element 5 is lost with the cut bytes, yet both collections are in the tree although the outer
  // one was never ended.
  EXPECT_EQ(Render(d.elements), "1:513:65280/1:0:0[2:513:65280/2:0:0[3:1:65280/8:8:0 4:1:65280/9:8:0]]");
}

TEST(HidDescriptorTest, LimitsBoundDepthAndCount) {
  Bytes deep;
  for (size_t i = 0; i < hid::kMaxCollectionDepth + 1; ++i) deep.insert(deep.end(), {0xA1, 0x00});
  hid::Descriptor d = hid::ParseDescriptor(deep);
  EXPECT_FALSE(d.ok);
  // Many small items, each within its own limits, together over the element cap.
  Bytes many = {0x75, 0x01, 0x96, 0x00, 0x04};
  // Five reports of 1024 one-bit fields make 5120 elements. Each has its own ID, so no single
  // report grows too long, and the IDs start at 1 because zero is refused.
  for (int i = 0; i < 5; ++i) many.insert(many.end(), {0x85, static_cast<uint8_t>(i + 1), 0x81, 0x02});
  d = hid::ParseDescriptor(many);
  EXPECT_FALSE(d.ok);
  EXPECT_LE(d.inputFields.size(), hid::kMaxElements);
}

TEST(HidDescriptorTest, RandomBytesNeverCrash) {
  // The generator repeats its sequence for a given seed, so a failing round can be reproduced.
  std::mt19937 random(testing_support::TestSeed(1234));
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(random() % 64);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    hid::Descriptor d = hid::ParseDescriptor(bytes);
    // The splitter is built even when the parse failed, since it has to cope with whatever fields
    // were kept.
    hid::ReportSplitter splitter(d);
    platform::iokit::ChangeBurst changes;
    Bytes report(random() % 16);
    for (uint8_t& b : report) b = static_cast<uint8_t>(random());
    splitter.Split(report, 0, changes);
    // One report can change a field at most once.
    EXPECT_LE(changes.size(), d.inputFields.size());
  }
  // Mutations of a real descriptor reach deeper than random bytes.
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = kPanel;
    for (int flips = 0; flips < 3; ++flips) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    // The new length runs from zero to the full size, so some mutated descriptors stay uncut.
    bytes.resize(random() % (bytes.size() + 1));
    hid::Descriptor d = hid::ParseDescriptor(bytes);
    hid::ReportSplitter splitter(d);
    platform::iokit::ChangeBurst changes;
    splitter.Split(Bytes{0x01, 0xFF, 0x7F, 0x80}, 0, changes);
  }
}

// Feeds one report to the splitter and returns the changes as cookie and value pairs. The splitter
// remembers the last values, so the result depends on the reports given before, and the order of
// calls in a test matters.
std::vector<std::pair<uint32_t, int32_t>> Changes(hid::ReportSplitter& splitter, const Bytes& report) {
  platform::iokit::ChangeBurst burst;
  // The 7 is an arbitrary timestamp that must come back on every change.
  splitter.Split(report, 7, burst);
  std::vector<std::pair<uint32_t, int32_t>> out;
  for (const auto& change : burst) {
    EXPECT_EQ(change.timestamp, 7u);
    out.emplace_back(change.cookie, change.value);
  }
  return out;
}

using Pairs = std::vector<std::pair<uint32_t, int32_t>>;

TEST(HidDescriptorTest, SplitterReportsOnlyChangedFields) {
  hid::Descriptor panel = hid::ParseDescriptor(kPanel);
  ASSERT_TRUE(panel.ok);
  hid::ReportSplitter splitter(panel);
  // Fields start out as zero, so a first report of zeros changes nothing.
  EXPECT_EQ(Changes(splitter, {0x00, 0x00, 0x00}), Pairs{});
  EXPECT_EQ(Changes(splitter, {0x01, 0x00, 0x05}), (Pairs{{3, 1}, {5, 5}}));
  EXPECT_EQ(Changes(splitter, {0x01, 0x00, 0x05}), Pairs{});
  // The third byte is still 5 and is left out. The second reads as 255 rather than -1, because
  // this field is unsigned.
  EXPECT_EQ(Changes(splitter, {0x00, 0xFF, 0x05}), (Pairs{{3, 0}, {4, 255}}));
  // A short report leaves the fields it does not reach as they were.
  EXPECT_EQ(Changes(splitter, {0x02}), (Pairs{{3, 2}}));
}

TEST(HidDescriptorTest, SplitterHandlesSizesSignsAndReportIDs) {
  // A negative logical minimum makes a field signed, as 0x15 0xF8 does with -8. The maximum 65535
  // of report 2 needs a four-byte item, since 0xFFFF in a two-byte item would read as -1.
  const Bytes descriptor = {
      0x06, 0x00, 0xFF, 0x85, 0x01,                                                        // report 1:
      0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02,                                      // two unsigned bits,
      0x09, 0x01, 0x09, 0x02, 0x81, 0x02, 0x15, 0xF8, 0x25, 0x07, 0x75, 0x04, 0x95, 0x01,  // a signed nibble,
      0x09, 0x03, 0x81, 0x02, 0x75, 0x02, 0x81, 0x01,                                      // two bits padding,
      0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10,                                      // a signed 16-bit value;
      0x09, 0x04, 0x81, 0x02, 0x85, 0x02, 0x15, 0x00, 0x27, 0xFF, 0xFF, 0x00, 0x00,  // report 2: unsigned 16 bits.
      0x09, 0x05, 0x81, 0x02};
  hid::Descriptor d = hid::ParseDescriptor(descriptor);
  ASSERT_TRUE(d.ok) << Render(d.elements);
  ASSERT_TRUE(d.usesReportIDs);
  hid::ReportSplitter splitter(d);
  // Bits: 1, 0, nibble 0b1110 = -2, padding, then 0xFFFE = -2.
  EXPECT_EQ(Changes(splitter, {0x01, 0b00111001, 0xFE, 0xFF}), (Pairs{{1, 1}, {3, -2}, {4, -2}}));
  // From the lowest bit: 0, 1, then 0b0110 = 6, and the two padding bits are set but reported
  // nowhere. The bytes 0x00 0x80 are little-endian 0x8000, which is -32768.
  EXPECT_EQ(Changes(splitter, {0x01, 0b11011010, 0x00, 0x80}), (Pairs{{1, 0}, {2, 1}, {3, 6}, {4, -32768}}));
  // The same two bytes that gave -2 in report 1 give 65534 here. The first byte is the report ID
  // and not part of the data.
  EXPECT_EQ(Changes(splitter, {0x02, 0xFE, 0xFF}), (Pairs{{5, 65534}}));
  // No field belongs to report 3, so its data is ignored; the empty report below does not even
  // have an ID.
  EXPECT_EQ(Changes(splitter, {0x03, 0xFF, 0xFF}), Pairs{});
  EXPECT_EQ(Changes(splitter, {}), Pairs{});
}

int32_t Number(CFDictionaryRef dictionary, const char* key) {
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, name));
  CFRelease(name);
  // Stays -1 when the key is missing, a value that no caller expects, so the comparison fails
  // instead of the test crashing.
  int32_t value = -1;
  if (number != nullptr) CFNumberGetValue(number, kCFNumberSInt32Type, &value);
  return value;
}

TEST(HidDescriptorTest, ElementTreeBecomesCFDictionaries) {
  // Counting starts before the inner block and is checked after it, when the array and the
  // descriptor have been destroyed.
  testing_support::LeakCheck leaks;
  {
    hid::Descriptor d = hid::ParseDescriptor(kPanel);
    platform::CFRef<CFArrayRef> array = hid::ElementsToCF(d.elements);
    ASSERT_TRUE(array);
    ASSERT_EQ(CFArrayGetCount(array.get()), 1);
    // Borrowed from the array, as are the other values fetched below: none is released here, and
    // none may be used once the array is gone.
    auto outer = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array.get(), 0));
    EXPECT_EQ(Number(outer, "ElementCookie"), 1);
    EXPECT_EQ(Number(outer, "Type"), 513);
    // Collections have no size of their own, so the key is absent rather than zero.
    EXPECT_FALSE(CFDictionaryContainsKey(outer, CFSTR("Size")));
    auto children = static_cast<CFArrayRef>(CFDictionaryGetValue(outer, CFSTR("Elements")));
    ASSERT_NE(children, nullptr);
    ASSERT_EQ(CFArrayGetCount(children), 2);
    // Index 0 is the inner collection with cookie 2; its two fields take 3 and 4, which leaves 5
    // for this one.
    auto usage3 = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, 1));
    EXPECT_EQ(Number(usage3, "ElementCookie"), 5);
    EXPECT_EQ(Number(usage3, "Usage"), 3);
    EXPECT_EQ(Number(usage3, "UsagePage"), 0xFF00);
    EXPECT_EQ(Number(usage3, "Size"), 8);
    EXPECT_EQ(Number(usage3, "ReportID"), 0);
  }
  leaks.CheckNothingLeaked();
}

}  // namespace
