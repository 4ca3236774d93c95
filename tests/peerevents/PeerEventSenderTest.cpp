// The scan request and card-inserted events as the receiving application sees
// them, delivered to a live receiver or through a real launch.
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../platform/process/ProcessTestSupport.h"
#include "Process.h"
#include "Sandbox.h"
#include "SendEventOrLaunch.h"
#include "core/PeerEventSender.h"

using process_test::Registration;
using process_test::WaitReadable;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WaitUntil;
using testing_support::WriteFile;

namespace {

// Sends events through PeerEventSender and checks what arrives at the other end. One route
// registers a live receiver under a creator code, sends, and reads the event back from the
// receiver's descriptor with ReadOne. The other leaves no receiver running, so the send becomes a
// launch, and the event is recovered from the launch parameters by coercing their flat bytes back
// to an AppleEvent. Expected parameter bytes are built by Int32Bytes and Utf16Bytes. The failure
// test injects errors into single platform calls and checks the result code under a leak check of
// its own.
constexpr OSType kKestrio = 0x4C413037;     // 'LA07'
constexpr OSType kCardReader = 0x4E523031;  // 'NR01'

struct Param {
  DescType type = 0;
  std::vector<uint8_t> bytes;
  // Tells a parameter that was left out from one that is there with no data: both have empty
  // bytes, and only the second sets this.
  bool present = false;
};

// One received event, read back through the receiving calls.
struct Received {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  // The -1 start values match no expected value, so an attribute or count that could not be read
  // fails its comparison instead of passing as a normal priority of 0.
  SInt32 priority = -1;
  SInt32 mode = -1;
  long count = -1;

  // Asks twice: the first call passes no buffer and learns only type and size, the second fills a
  // buffer of exactly that size. An error in the first call means the parameter is absent and
  // gives the default Param.
  Param Get(const AppleEvent* event, AEKeyword keyword) {
    Param param;
    Size size = 0;
    if (AEGetParamPtr(event, keyword, typeWildCard, &param.type, nullptr, 0, &size) != noErr) return param;
    param.bytes.resize(static_cast<size_t>(size));
    AEGetParamPtr(event, keyword, typeWildCard, &param.type, param.bytes.data(), size, &size);
    param.present = true;
    return param;
  }
  std::vector<std::pair<AEKeyword, Param>> params;
};

// Takes one event off the descriptor and copies out all that the tests compare. Parameters are
// stored in the order of the keywords asked for, found or not, so params[2] always belongs to the
// third keyword. An empty list reads just the attributes and the item count.
Received ReadOne(int fd, const std::vector<AEKeyword>& keywords) {
  Received received;
  EXPECT_TRUE(WaitReadable(fd));
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent event{typeNull, nullptr};
  EXPECT_EQ(PlatformReceiveEvent(fd, &kind, &event), noErr);
  EXPECT_EQ(kind, kPlatformReceivedEvent);
  AEGetAttributePtr(&event, keyEventClassAttr, typeType, nullptr, &received.eventClass, 4, nullptr);
  AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &received.eventID, 4, nullptr);
  AEGetAttributePtr(&event, keyPlatformSendPriorityAttr, typeSInt32, nullptr, &received.priority, 4, nullptr);
  AEGetAttributePtr(&event, keyPlatformSendModeAttr, typeSInt32, nullptr, &received.mode, 4, nullptr);
  AECountItems(&event, &received.count);
  for (AEKeyword keyword : keywords) received.params.emplace_back(keyword, received.Get(&event, keyword));
  // Everything was copied into the result above, so the event can be released here.
  AEDisposeDesc(&event);
  return received;
}

// The value's bytes in the host's own order, which is how the tests expect integer parameters to
// be stored.
std::vector<uint8_t> Int32Bytes(SInt32 value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Two bytes for each character, low byte first and without a terminator: "10" becomes 31 00 30 00.
// Only plain ASCII is handled, since each char is widened by itself.
std::vector<uint8_t> Utf16Bytes(const std::string& ascii) {
  std::vector<uint8_t> bytes;
  for (char c : ascii) {
    UniChar unit = static_cast<UniChar>(c);
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

class PeerEventSenderTest : public testing::Test {
 protected:
  // Members are destroyed in reverse order, so the leak check goes first, while the sandbox still
  // exists.
  Sandbox sandbox;
  LeakCheck leaks;
};

}  // namespace

TEST_F(PeerEventSenderTest, NetworkScanRequestCarriesEveryParameter) {
  Registration kestrio(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(kestrio.err(), noErr);
  {
    // The inner block destroys the sender before the event is read, so the delivered event must
    // stand on its own and not lean on the sender's memory.
    PeerEventSender sender(2, 5, 3, true, CFSTR("192.168.1.200"));
    EXPECT_EQ(sender.SendScanEvent(), 0);
  }
  Received got = ReadOne(kestrio.fd(), {keyDirectObject, 0x72736C6E, 0x4E745363, 0x726D6970});
  EXPECT_EQ(got.eventClass, 0x424D6F6Eu);  // 'BMon'
  EXPECT_EQ(got.eventID, 0x7A343132u);     // 'z412'
  EXPECT_EQ(got.priority, kAENormalPriority);
  EXPECT_EQ(got.mode, 97);
  EXPECT_EQ(got.count, 4);
  EXPECT_EQ(got.params[0].second.type, typeSInt32);
  EXPECT_EQ(got.params[0].second.bytes, Int32Bytes(5));
  EXPECT_EQ(got.params[1].second.bytes, Int32Bytes(3));
  // The flag shows in the descriptor type itself as well as in its single data byte.
  EXPECT_EQ(got.params[2].second.type, typeTrue);
  EXPECT_EQ(got.params[2].second.bytes, std::vector<uint8_t>{1});
  EXPECT_EQ(got.params[3].second.type, typeUnicodeText);
  EXPECT_EQ(got.params[3].second.bytes, Utf16Bytes("192.168.1.200"));
}

TEST_F(PeerEventSenderTest, LeftOutParametersAndAnEmptyAddress) {
  Registration kestrio(kKestrio, "Brevock Kestrio");
  {
    // The two -1 values drop their parameters altogether, while a false flag and a null address
    // are still sent, the address with no bytes. That leaves the count of 2.
    PeerEventSender sender(1, -1, -1, false, nullptr);
    EXPECT_EQ(sender.SendScanEvent(), 0);
  }
  Received got = ReadOne(kestrio.fd(), {keyDirectObject, 0x72736C6E, 0x4E745363, 0x726D6970});
  EXPECT_EQ(got.count, 2);
  EXPECT_FALSE(got.params[0].second.present);
  EXPECT_FALSE(got.params[1].second.present);
  EXPECT_EQ(got.params[2].second.type, typeFalse);
  EXPECT_EQ(got.params[2].second.bytes, std::vector<uint8_t>{0});
  EXPECT_TRUE(got.params[3].second.present);
  EXPECT_TRUE(got.params[3].second.bytes.empty());
}

TEST_F(PeerEventSenderTest, EventIDFollowsTheKindAndUnknownKindsAreStillSent) {
  struct Case {
    SInt32 kind;
    AEEventID id;
  };
  Registration kestrio(kKestrio, "Brevock Kestrio");
  // Kinds 1 and 3 share an ID, 2 has its own, and 4, 0 and 255 map to 0 yet still go out
  // successfully. Each event is read before the next is sent, so one registration serves all six.
  for (Case c : {Case{1, 0x7A343131}, Case{2, 0x7A343132}, Case{3, 0x7A343131}, Case{4, 0}, Case{0, 0}, Case{255, 0}}) {
    EXPECT_EQ(PeerEventSender::EventIDForKind(c.kind), c.id) << c.kind;
    PeerEventSender sender(c.kind, 0, 0, false, nullptr);
    EXPECT_EQ(sender.SendScanEvent(), 0);
    EXPECT_EQ(ReadOne(kestrio.fd(), {}).eventID, c.id) << c.kind;
  }
}

TEST_F(PeerEventSenderTest, CardEventAtHighPriorityWithoutAllOnesCard) {
  Registration reader(kCardReader, "Brevock Network Card Reader");
  {
    // A card of -1 is left out. The second value has four different bytes, so a swapped byte order
    // could not go unnoticed.
    PeerEventSender sender(-1, 0x01020304, CFSTR("10.0.0.7"));
    EXPECT_EQ(sender.SendCardEvent(), 0);
  }
  Received got = ReadOne(reader.fd(), {0x43415244, 0x44505254, 0x44495041});
  EXPECT_EQ(got.eventClass, 0x4C4E3031u);  // 'LN01'
  EXPECT_EQ(got.eventID, 0x32303037u);     // '2007'
  EXPECT_EQ(got.priority, kAEHighPriority);
  EXPECT_EQ(got.mode, 97);
  EXPECT_FALSE(got.params[0].second.present);
  EXPECT_EQ(got.params[1].second.bytes, Int32Bytes(0x01020304));
  EXPECT_EQ(got.params[2].second.bytes, Utf16Bytes("10.0.0.7"));
}

TEST_F(PeerEventSenderTest, NotRunningLaunchesTheInstalledApplicationWithTheEvent) {
  std::string out = sandbox.base() + "/launched";
  std::string bundle = sandbox.HostPath("/Library/Printers/Brevock/2007/Brevock Kestrio.app");
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
            "<string>Brevock Kestrio</string></dict></plist>");
  // The script copies the launch event to a temporary name and then renames it, so once the final
  // name exists the file is complete and the wait below cannot catch half an event.
  WriteFile(bundle + "/Contents/MacOS/Brevock Kestrio",
            "#!/bin/sh\ncat \"/proc/self/fd/$PLATFORM_LAUNCH_EVENT_FD\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                out + "'\n",
            0755);
  {
    PeerEventSender sender(2, 5, 3, true, CFSTR("192.168.1.200"));
    EXPECT_EQ(sender.SendScanEvent(), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return FileExists(out); }));
  std::string flat = ReadFile(out);
  AEDesc launch{typeNull, nullptr};
  AppleEvent event{typeNull, nullptr};
  // The size comes from the string, not from a terminator, because the flat event is binary and
  // may contain zero bytes.
  ASSERT_EQ(AECreateDesc(typeAppParameters, flat.data(), static_cast<Size>(flat.size()), &launch), noErr);
  ASSERT_EQ(AECoerceDesc(&launch, typeAppleEvent, &event), noErr);
  SInt32 direct = 0;
  EXPECT_EQ(AEGetParamPtr(&event, keyDirectObject, typeSInt32, nullptr, &direct, 4, nullptr), noErr);
  EXPECT_EQ(direct, 5);
  AEDisposeDesc(&launch);
  AEDisposeDesc(&event);
}

TEST_F(PeerEventSenderTest, FailuresGiveEverythingBack) {
  struct Case {
    const char* failing;  // null: nothing injected
    bool installed;
    // -1 stands for any nonzero result; other values must match exactly.
    int expected;
  };
  // Nothing runs with the Kestrio creator in any of these cases.
  for (Case c : {Case{nullptr, false, coreFoundationUnknownErr}, Case{"NewPtr", true, memFullErr},
                 Case{"AECoerceDesc", true, -1}, Case{"AECreateDesc", true, -1}}) {
    // Declared before the sender, so it outlives it and covers what the sender's destructor gives
    // back.
    LeakCheck caseLeaks;
    if (c.installed) {
      // The bundle stays in the sandbox for later cases, so the case that is not installed has to
      // come first.
      testing_support::MakeDirectories(sandbox.HostPath("/Library/Printers/Brevock/2007/Brevock Kestrio.app"));
    }
    // Set before the sender is built, so calls made by its constructor can fail too.
    if (c.failing != nullptr) PlatformSetCallFails(c.failing, true);
    PeerEventSender sender(1, 1, 1, false, CFSTR("1.2.3.4"));
    int result = sender.SendScanEvent();
    if (c.expected == -1) {
      EXPECT_NE(result, 0) << c.failing;
    } else {
      EXPECT_EQ(result, c.expected) << (c.failing ? c.failing : "not installed");
    }
    // Cleared before the sender is destroyed and the next case begins, so neither runs with the
    // injected failure.
    PlatformClearCallFailures();
  }
}

namespace {

struct LaunchSeen {
  int calls = 0;
  UInt16 blockID = 0;
  UInt32 length = 0;
  // Starts at a value other than the expected 0, so a field that was never recorded cannot pass.
  UInt16 fileFlags = 0xFFFF;
  UInt16 controlFlags = 0;
  std::string appPath;
  std::string parameters;
};

// Launch observer: context is the LaunchSeen given at registration. Path and parameters are copied
// into strings during the call, so the test can examine them after the sender is gone.
void RecordLaunch(const LaunchParamBlockRec* block, const void* parameters, Size size, void* context) {
  auto* seen = static_cast<LaunchSeen*>(context);
  seen->calls++;
  seen->blockID = block->launchBlockID;
  seen->length = block->launchEPBLength;
  seen->fileFlags = block->launchFileFlags;
  seen->controlFlags = block->launchControlFlags;
  seen->appPath = block->launchAppSpec != nullptr ? block->launchAppSpec->path : "";
  seen->parameters.assign(static_cast<const char*>(parameters), static_cast<size_t>(size));
}

}  // namespace

TEST_F(PeerEventSenderTest, TheLaunchBlockCarriesTheCoercedEventOnce) {
  std::string bundle = sandbox.HostPath("/Library/Printers/Brevock/2007/Brevock Network Card Reader.app");
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
            "<string>Reader</string></dict></plist>");
  WriteFile(bundle + "/Contents/MacOS/Reader", "#!/bin/sh\nexit 0\n", 0755);
  LaunchSeen seen;
  PlatformSetLaunchObserver(RecordLaunch, &seen);
  {
    PeerEventSender sender(7, -1, CFSTR("192.168.0.15"));
    EXPECT_EQ(sender.SendCardEvent(), 0);
  }
  // Removed before any check runs, so an assertion that leaves the test early cannot leave the
  // observer pointing at a dead local.
  PlatformSetLaunchObserver(nullptr, nullptr);

  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.blockID, extendedBlock);
  EXPECT_EQ(seen.length, 32u);
  EXPECT_EQ(seen.fileFlags, 0);
  EXPECT_EQ(seen.controlFlags, 0x4800);
  // The path is the one under the system root, without the sandbox's prefix that HostPath adds.
  EXPECT_EQ(seen.appPath, "/Library/Printers/Brevock/2007/Brevock Network Card Reader.app");
  // The parameters are the event itself, in its flat form.
  AEDesc flat{typeNull, nullptr};
  AppleEvent event{typeNull, nullptr};
  ASSERT_EQ(AECreateDesc(typeAppParameters, seen.parameters.data(), static_cast<Size>(seen.parameters.size()), &flat),
            noErr);
  ASSERT_EQ(AECoerceDesc(&flat, typeAppleEvent, &event), noErr);
  // Only Get is used here, to read parameters from an event that came through no descriptor; the
  // other fields keep their start values.
  Received got;
  Param card = got.Get(&event, 0x43415244);
  Param port = got.Get(&event, 0x44505254);
  Param address = got.Get(&event, 0x44495041);
  EXPECT_EQ(card.bytes, Int32Bytes(7));
  EXPECT_FALSE(port.present);
  EXPECT_EQ(address.bytes.size(), 24u);  // 12 characters, UTF-16, no terminator
  EXPECT_EQ(address.bytes, Utf16Bytes("192.168.0.15"));
  AEDisposeDesc(&flat);
  AEDisposeDesc(&event);
}
