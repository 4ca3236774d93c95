/*
 * Checks, byte for byte, the packet of destination names that ScannerLibrary sends to the device.
 * A test stores an "ApplicationList" in the preferences, Push opens the library, sends the list
 * and closes it, and the calls are then read back from the log of the scanner library installed in
 * the sandbox. ExpectPacket compares the one logged DeviceParameterSet call with hex text that is
 * either written out by hand or built by PacketHex. Environment variables change what the scanner
 * library answers, so they must be set before Push.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Environment.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "destinations/ScannerLibrary.h"

using testing_support::LeakCheck;
using testing_support::Sandbox;
using testing_support::ScannerLibCall;
using testing_support::ScopedEnvironment;

namespace {

#define KESTRIO_DOMAIN CFSTR("com.brevock.aio.kestrio.2007")

// One list entry as the Kestrio application stores it; a missing field is
// left out of the dictionary.
struct Entry {
  // Without a value the key is missing from the dictionary, while u"" stores an empty string; the
  // table has cases for both.
  std::optional<std::u16string> opName;
  std::optional<std::u16string> applicationName = u"Some App";
  // The number is stored after applicationName and under the same key, so it replaces any string
  // given there.
  bool nameIsNumber = false;  // "ApplicationName" stored as a number instead
};

// The length counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as
// two. The caller owns the returned string.
CFStringRef MakeString(const std::u16string& text) {
  return CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                      static_cast<CFIndex>(text.size()));
}

// The collections retain what is put into them, so each string, number and dictionary is released
// as soon as it has been added, and the list once the preferences have it.
void StoreList(const std::vector<Entry>& entries) {
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const Entry& entry : entries) {
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    auto put = [&](CFStringRef key, const std::optional<std::u16string>& text) {
      if (!text) return;
      CFStringRef value = MakeString(*text);
      CFDictionarySetValue(dictionary, key, value);
      CFRelease(value);
    };
    put(CFSTR("OpName"), entry.opName);
    put(CFSTR("ApplicationName"), entry.applicationName);
    if (entry.nameIsNumber) {
      int value = 7;
      CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &value);
      CFDictionarySetValue(dictionary, CFSTR("ApplicationName"), number);
      CFRelease(number);
    }
    put(CFSTR("ApplicationSignature"), u"ABCD");
    CFArrayAppendValue(list, dictionary);
    CFRelease(dictionary);
  }
  CFPreferencesSetAppValue(CFSTR("ApplicationList"), list, KESTRIO_DOMAIN);
  CFPreferencesAppSynchronize(KESTRIO_DOMAIN);
  CFRelease(list);
}

// The packet as the device reads it, written here independently of the
// daemon's code: marker, then for each string its 16-bit byte length and its
// UTF-16 units, all little-endian, as lower-case hex.
std::string PacketHex(uint16_t marker, const std::vector<std::u16string>& strings) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // The low byte goes first, and within a byte the high digit: 0xE404 becomes "04e4".
  auto put16 = [&](uint16_t value) {
    for (const int byte : {value & 0xFF, value >> 8}) {
      hex += kHex[byte >> 4];
      hex += kHex[byte & 0xF];
    }
  };
  put16(marker);
  for (const std::u16string& text : strings) {
    // The length is in bytes, not units, and has no terminator in it: "Viewer" has 6 units and
    // gives 12, written "0c00".
    put16(static_cast<uint16_t>(2 * text.size()));
    for (const char16_t unit : text) put16(unit);
  }
  return hex;
}

// Read by the same layout, this is a marker of 0 followed by one string of length 0, which is why
// the tests that expect it pass a string count of 1.
const std::string kEmptyPacket = "00000000";
// The test program's main bundle has no localization table, so the labels
// are the keys, cut to the panel's 15 units.
const std::u16string kFileLabel = u"lkeyScanFile";
const std::u16string kClipboardLabel = u"lkeyScanClipboa";

class DestinationListTest : public testing::Test {
 protected:
  void SetUp() override { testing_support::InstallScannerLib(sandbox); }

  // Opens a library, pushes the list, closes; the DeviceParameterSet calls.
  std::vector<ScannerLibCall> Push() {
    {
      // The inner block destroys the library before the log is read, so calls made by its
      // destructor would be in the log too.
      ScannerLibrary library;
      EXPECT_EQ(library.Open(), 0);
      EXPECT_EQ(library.SendDestinationList(), 0);
      library.Close();
    }
    std::vector<ScannerLibCall> sets;
    // The log also holds calls such as "EnableScannerEx" and "ScanVersion"; only the ones that
    // carry a packet are kept, in their order.
    for (ScannerLibCall& call : testing_support::ReadScannerLibLog(testing_support::ScannerLibLogPath(sandbox))) {
      if (call.call == "DeviceParameterSet") sets.push_back(std::move(call));
    }
    return sets;
  }

  // Checks the one packet sent: its bytes, and that the count and size
  // handed with it agree with them.
  void ExpectPacket(const std::vector<ScannerLibCall>& sets, const std::string& hex, long stringCount) {
    // The assertion leaves this helper when there is not exactly one packet, since the next line
    // needs an element to refer to.
    ASSERT_EQ(sets.size(), 1u);
    const ScannerLibCall& set = sets[0];
    EXPECT_EQ(set.hex, hex);
    EXPECT_EQ(set.Number("parameter"), 1);
    EXPECT_EQ(set.Number("stringCount"), stringCount);
    // Two hex digits stand for one byte, so the size is half the length of the text.
    EXPECT_EQ(set.Number("size"), static_cast<long>(hex.size() / 2));
    EXPECT_TRUE(set.complete) << "a string runs past the end or bytes are left over";
    EXPECT_EQ(static_cast<long>(set.strings.size()), stringCount);
  }

  // Members are destroyed in reverse order, so the sandbox outlives both the leak check and the
  // environment.
  Sandbox sandbox;
  LeakCheck leaks;
  ScopedEnvironment environment;
};

}  // namespace

TEST_F(DestinationListTest, WorkedExample) {
  // Both entries also carry the default application name "Some App", which must not appear in the
  // packet: "OpName" wins when it is present.
  StoreList({Entry{u"Preview.app"}, Entry{u"Image Editor"}});
  auto sets = Push();
  // Written out byte for byte: marker 0xE404, then length and UTF-16 text of
  // "lkeyScanFile", "lkeyScanClipboa" (cut at 15 units), "Preview" (".app"
  // removed) and "Image Editor".
  const std::string expected =
      "04e4"
      "1800"
      "6c006b00650079005300630061006e00460069006c006500"
      "1e00"
      "6c006b00650079005300630061006e0043006c006900700062006f006100"
      "0e00"
      "5000720065007600690065007700"
      "1800"
      "49006d00610067006500200045006400690074006f007200";
  ExpectPacket(sets, expected, 4);
  // The marker takes 2 bytes, and each string 2 for its length plus its text: 2 + (2 + 24) + (2 +
  // 30) + (2 + 14) + (2 + 24) = 102.
  EXPECT_EQ(sets[0].Number("size"), 102);
  EXPECT_EQ(sets[0].Number("marker"), 0xE404);
  EXPECT_EQ(sets[0].strings, (std::vector<std::string>{"lkeyScanFile", "lkeyScanClipboa", "Preview", "Image Editor"}));
}

namespace {

struct PacketCase {
  const char* name;
  std::vector<Entry> entries;
  std::vector<std::u16string> sentNames;  // after the two labels
};

// The names run "App A", "App B" and so on, which gives letters for up to 26 entries. They are
// distinct, so a dropped or reordered entry shows, and at 5 units they are never cut.
std::vector<Entry> NumberedEntries(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) {
    std::u16string name = u"App ";
    name += static_cast<char16_t>(u'A' + i);
    entries.push_back(Entry{name});
  }
  return entries;
}

std::vector<std::u16string> NumberedNames(int count) {
  std::vector<std::u16string> names;
  for (const Entry& entry : NumberedEntries(count)) names.push_back(*entry.opName);
  return names;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DestinationPacketTest : public DestinationListTest, public testing::WithParamInterface<PacketCase> {};

}  // namespace

TEST_P(DestinationPacketTest, SendsTheNamesAsThePanelShowsThem) {
  StoreList(GetParam().entries);
  // The two labels come before the names and do not count towards the limit of 18: with 25
  // entries, "App A" to "App R" are sent and the packet holds 20 strings.
  std::vector<std::u16string> strings = {kFileLabel, kClipboardLabel};
  strings.insert(strings.end(), GetParam().sentNames.begin(), GetParam().sentNames.end());
  ExpectPacket(Push(), PacketHex(0xE404, strings), static_cast<long>(strings.size()));
}

// The limit of 15 counts UTF-16 units. With 14 letters before it, the emoji would take units 15
// and 16, so only the 14 letters are sent; with 13 letters it takes units 14 and 15 and just fits.
// In the last case the second entry's name is a number, which is sent as an empty string like a
// missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationPacketTest,
    testing::Values(PacketCase{"OneEntry", {Entry{u"Viewer"}}, {u"Viewer"}},
                    PacketCase{"EighteenSentWhole", NumberedEntries(18), NumberedNames(18)},
                    PacketCase{"FirstEighteenOfTwentyFive", NumberedEntries(25), NumberedNames(18)},
                    PacketCase{"FifteenUnitsSentWhole", {Entry{u"ABCDEFGHIJKLMNO"}}, {u"ABCDEFGHIJKLMNO"}},
                    PacketCase{"SixteenUnitsCut", {Entry{u"ABCDEFGHIJKLMNOP"}}, {u"ABCDEFGHIJKLMNO"}},
                    PacketCase{"NineteenUnitsCut", {Entry{u"ABCDEFGHIJKLMNOPQRS"}}, {u"ABCDEFGHIJKLMNO"}},
                    PacketCase{"SuffixRemovedBeforeTheCut", {Entry{u"ABCDEFGHIJKLMNO.app"}}, {u"ABCDEFGHIJKLMNO"}},
                    PacketCase{"UpperCaseSuffixKept", {Entry{u"Viewer.APP"}}, {u"Viewer.APP"}},
                    PacketCase{"SuffixOnlyInTheMiddleKept", {Entry{u"My.app Tool"}}, {u"My.app Tool"}},
                    PacketCase{"SuffixAloneBecomesEmpty", {Entry{u".app"}, Entry{u"Next"}}, {u"", u"Next"}},
                    PacketCase{"EmptyName", {Entry{u""}}, {u""}},
                    PacketCase{"NonAsciiName", {Entry{u"Grüße.app"}}, {u"Grüße"}},
                    // A character outside the Basic Multilingual Plane at units 15 and 16
                    // would be cut in half: it is left out whole.
                    PacketCase{"SurrogatePairAcrossTheCut", {Entry{u"ABCDEFGHIJKLMN😀Z"}}, {u"ABCDEFGHIJKLMN"}},
                    PacketCase{"SurrogatePairEndingAtTheCut", {Entry{u"ABCDEFGHIJKLM😀Z"}}, {u"ABCDEFGHIJKLM😀"}},
                    // Entries that the Kestrio application added itself have no
                    // "OpName": the application's name is shown instead.
                    PacketCase{"NoOpNameSendsApplicationName", {Entry{std::nullopt, u"Photo Lab.app"}}, {u"Photo Lab"}},
                    PacketCase{"NoNameAtAllSendsEmpty",
                               {Entry{std::nullopt, std::nullopt}, Entry{std::nullopt, std::nullopt, true}},
                               {u"", u""}}),
    [](const testing::TestParamInfo<PacketCase>& c) { return std::string(c.param.name); });

// The stored list is not empty, so the empty packet can only come from the device's answer. A
// packet is still sent, not left out.
TEST_F(DestinationListTest, EmptyPacketWhenTheDeviceAsksForNoList) {
  StoreList({Entry{u"Viewer"}});
  environment.Set("SCANNERLIB_BYTE3", "0x81");
  ExpectPacket(Push(), kEmptyPacket, 1);
}

// Without entries the two labels are left out as well, so the packet is not one of two strings.
TEST_F(DestinationListTest, EmptyPacketForAnEmptyList) {
  StoreList({});
  ExpectPacket(Push(), kEmptyPacket, 1);
}

// StoreList is not called, so the key does not exist until Push runs; the array found afterwards
// was put there by the push.
TEST_F(DestinationListTest, EmptyPacketForAMissingListWhichIsThenStoredEmpty) {
  ExpectPacket(Push(), kEmptyPacket, 1);
  CFPreferencesAppSynchronize(KESTRIO_DOMAIN);
  CFPropertyListRef stored = CFPreferencesCopyAppValue(CFSTR("ApplicationList"), KESTRIO_DOMAIN);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(CFGetTypeID(stored), CFArrayGetTypeID());
  EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(stored)), 0);
  CFRelease(stored);
}

TEST_F(DestinationListTest, NothingSentWhenScanVersionFailsOrEntriesAreMissing) {
  StoreList({Entry{u"Viewer"}});
  environment.Set("SCANNERLIB_SCANVERSION_RESULT", "0");
  EXPECT_TRUE(Push().empty());
  // Success is set again so that in the loop below only the missing function can stop the packet.
  environment.Set("SCANNERLIB_SCANVERSION_RESULT", "1");

  for (const char* missing : {"ScanVersion", "DeviceParameterSet"}) {
    SCOPED_TRACE(missing);
    // Each round starts with a fresh log, so the check after the loop sees the calls of the last
    // round alone, the one without "DeviceParameterSet".
    std::filesystem::remove(testing_support::ScannerLibLogPath(sandbox));
    testing_support::InstallScannerLib(sandbox, testing_support::BuiltScannerLibBundle(missing));
    EXPECT_TRUE(Push().empty());
  }
  // Without "DeviceParameterSet" the version is still asked first.
  EXPECT_EQ(testing_support::ScannerLibCallNames(testing_support::ScannerLibLogPath(sandbox)),
            (std::vector<std::string>{"EnableScannerEx", "ScanVersion", "DisableScanner"}));
}

TEST_F(DestinationListTest, TheHandleFromEnableIsPassedOn) {
  StoreList({Entry{u"Viewer"}});
  // A handle chosen by the test shows that the value is carried through from the enabling call to
  // DeviceParameterSet.
  environment.Set("SCANNERLIB_HANDLE", "0x1234");
  auto sets = Push();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Number("handle"), 0x1234);
}
