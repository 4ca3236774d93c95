/*
 * Sends events with AESend to registrations made in the test's own process and reads them back
 * with PlatformReceiveEvent. A Registration puts its creator into the process table, BuildEvent
 * addresses an event to a creator, and AESend looks that creator up and delivers to the entry's
 * socket; the registration's descriptor then becomes readable. Receiving when nothing waits
 * returns noErr with kPlatformReceivedNothing, which the tests use to show that nothing more came.
 * The last test needs no table: it checks the user ID test for a socket's peer on bare
 * descriptors.
 */
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "Process.h"
#include "ProcessTestSupport.h"
#include "Sandbox.h"
#include "process/Delivery.h"
#include "process/ProcessTable.h"

using namespace process_test;
using testing_support::FileExists;
using testing_support::LeakCheck;
using testing_support::Sandbox;

namespace {

// The three flags are 1, 32 and 64, which gives the 97 that the first test expects in the received
// send mode. With kAENoReply the sender does not wait for an answer.
constexpr AESendMode kDaemonSendMode = kAENoReply | kAECanInteract | kAECanSwitchLayer;

class AESendTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  LeakCheck leaks;
};

// Spelled out here, not taken from TableDirectory, so that a test can check that function against
// it.
std::string TableDir(const Sandbox& sandbox) { return sandbox.runtime() + "/processes"; }

}  // namespace

TEST_F(AESendTest, DeliversTheEventWithPriorityAndModeToTheRegisteredProcess) {
  Registration receiver(kKestrio, "Brevock Kestrio", "/Library/Printers/Brevock/2007/Brevock Kestrio.app");
  ASSERT_EQ(receiver.err(), noErr);
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 1234, &event);
  ASSERT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAEHighPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);

  ASSERT_TRUE(WaitReadable(receiver.fd()));
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent received{typeNull, nullptr};
  ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
  ASSERT_EQ(kind, kPlatformReceivedEvent);
  EXPECT_EQ(DirectParameter(&received), 1234);
  EXPECT_EQ(Int32Attribute(&received, keyPlatformSendPriorityAttr), kAEHighPriority);
  EXPECT_EQ(Int32Attribute(&received, keyPlatformSendModeAttr), 97);
  // Apart from how it was sent, the receiver has the sender's event byte for byte.
  SInt32 zero = 0;
  // Flattened after the send, so the comparison also shows that AESend left the caller's event as
  // it was.
  AEDesc sentFlat{typeNull, nullptr};
  AEDesc receivedFlat{typeNull, nullptr};
  ASSERT_EQ(AECoerceDesc(&event, typeAppParameters, &sentFlat), noErr);
  ASSERT_EQ(AECoerceDesc(&received, typeAppParameters, &receivedFlat), noErr);
  std::vector<uint8_t> sentBytes(static_cast<size_t>(AEGetDescDataSize(&sentFlat)));
  std::vector<uint8_t> receivedBytes(static_cast<size_t>(AEGetDescDataSize(&receivedFlat)));
  AEGetDescData(&sentFlat, sentBytes.data(), static_cast<Size>(sentBytes.size()));
  AEGetDescData(&receivedFlat, receivedBytes.data(), static_cast<Size>(receivedBytes.size()));
  // Equal sizes show that priority and mode fill places the event already has and add no bytes.
  ASSERT_EQ(receivedBytes.size(), sentBytes.size());
  // Only the received copy is cleared, in bytes 38 to 43. The sent event must therefore hold zeros
  // there itself, or the comparison fails.
  std::memcpy(receivedBytes.data() + 38, &zero, 2);  // priority
  std::memcpy(receivedBytes.data() + 40, &zero, 4);  // send mode
  EXPECT_EQ(receivedBytes, sentBytes);

  ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
  EXPECT_EQ(kind, kPlatformReceivedNothing);
  for (AEDesc* desc : {&event, &received, &sentFlat, &receivedFlat}) AEDisposeDesc(desc);
}

TEST_F(AESendTest, LargestDeliverableEventArrivesWhole) {
  Registration receiver(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(receiver.err(), noErr);
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 1, &event);
  // Header, address and two parameters take 76 bytes; the rest is data.
  std::vector<uint8_t> data(platform::process::kMaxPacketBytes - 76);
  // Multiplying by 7 and keeping the low byte gives 0, 7, 14 and so on, with index 37 giving 259 -
  // 256 = 3. The pattern repeats only after 256 bytes, so most lost or shifted pieces would show.
  for (size_t index = 0; index < data.size(); ++index) data[index] = static_cast<uint8_t>(index * 7);
  ASSERT_EQ(AEPutParamPtr(&event, 0x62696720, 0x64617461, data.data(), static_cast<Size>(data.size())), noErr);
  // Confirms the 76 bytes counted above. If the layout changed, this would stop the test before it
  // sent an event that is not exactly at the limit.
  ASSERT_EQ(AEGetDescDataSize(&event), static_cast<Size>(platform::process::kMaxPacketBytes));
  ASSERT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);

  ASSERT_TRUE(WaitReadable(receiver.fd()));
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent received{typeNull, nullptr};
  ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
  ASSERT_EQ(kind, kPlatformReceivedEvent);
  std::vector<uint8_t> got(data.size());
  Size size = 0;
  ASSERT_EQ(
      AEGetParamPtr(&received, 0x62696720, typeWildCard, nullptr, got.data(), static_cast<Size>(got.size()), &size),
      noErr);
  // The size returned is that of the whole parameter, even if the buffer were too small, so this
  // also catches data that grew on the way.
  EXPECT_EQ(size, static_cast<Size>(data.size()));
  EXPECT_EQ(got, data);
  AEDisposeDesc(&received);
  AEDisposeDesc(&event);
}

TEST_F(AESendTest, TwoThreadsSendingAtOnceLoseNothing) {
  Registration receiver(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(receiver.err(), noErr);
  constexpr int kPerThread = 20;
  auto sendSome = [](int first) {
    for (int value = first; value < first + kPerThread; ++value) {
      AppleEvent event{typeNull, nullptr};
      BuildEvent(kKestrio, value, &event);
      EXPECT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr),
                noErr);
      AEDisposeDesc(&event);
    }
  };
  // The ranges 0 to 19 and 1000 to 1019 do not overlap, so each of the 40 sends has a value of its
  // own in the set. A lost event keeps the set below 40 until WaitReadable gives up after ten
  // seconds; a repeated one would not be noticed.
  std::thread one(sendSome, 0);
  std::thread two(sendSome, 1000);
  std::set<SInt32> values;
  while (values.size() < 2 * kPerThread && WaitReadable(receiver.fd())) {
    PlatformReceivedKind kind = kPlatformReceivedNothing;
    AppleEvent received{typeNull, nullptr};
    // No ASSERT while the senders run: the threads must be joined first.
    EXPECT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
    if (kind == kPlatformReceivedEvent) values.insert(DirectParameter(&received));
    AEDisposeDesc(&received);
  }
  // Destroying a thread that is still joinable ends the program, so both joins come before the
  // first ASSERT that could leave the test.
  one.join();
  two.join();
  ASSERT_EQ(values.size(), 2u * kPerThread);
  EXPECT_EQ(*values.begin(), 0);
  EXPECT_EQ(*values.rbegin(), 1000 + kPerThread - 1);
}

TEST_F(AESendTest, NoLiveProcessWithTheCreatorIsProcNotFound) {
  // Another creator is registered, so the table is not empty and the lookup has to compare
  // creators to fail.
  Registration other(kUtility, "Utility");
  ASSERT_EQ(other.err(), noErr);
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 1, &event);
  EXPECT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr),
            procNotFound);
  AEDisposeDesc(&event);
}

TEST_F(AESendTest, EntriesOfGoneProcessesAreCleanedAndSkipped) {
  // One entry of a process that has ended, one of a live pid whose start time
  // differs (the pid was reused by another process).
  testing_support::ChildProcess ended("/bin/true", {});
  // Waiting for the child first makes sure that its pid no longer belongs to a running process
  // when the send looks.
  ASSERT_TRUE(ended.Wait().has_value());
  platform::process::Entry dead;
  dead.pid = ended.pid();
  dead.number = 1;
  dead.creator = kKestrio;
  dead.name = "gone";
  platform::process::Entry reused = dead;
  reused.pid = getpid();
  reused.number = 99;
  // One more than this process's real start time: the pid is alive, but the entry cannot be its
  // own.
  reused.startTime = *platform::process::ProcessStartTime(getpid()) + 1;
  std::string dir = platform::process::TableDirectory();
  ASSERT_EQ(dir, TableDir(sandbox));
  for (const auto& entry : {dead, reused}) {
    ASSERT_TRUE(platform::process::WriteEntry(dir, entry));
    // A plain empty file stands where the socket would be, so the checks below can see that
    // cleaning removes both files of an entry.
    testing_support::WriteFile(platform::process::SocketPath(dir, entry.pid, entry.number), "");
  }

  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 1, &event);
  EXPECT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr),
            procNotFound);
  // Nothing but AESend has run since the entries were written, so the search for a receiver is
  // what removed them.
  for (const auto& entry : {dead, reused}) {
    EXPECT_FALSE(FileExists(platform::process::EntryPath(dir, entry.pid, entry.number)));
    EXPECT_FALSE(FileExists(platform::process::SocketPath(dir, entry.pid, entry.number)));
  }
  AEDisposeDesc(&event);
}

TEST_F(AESendTest, UnregisteredProcessIsNoLongerFound) {
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 1, &event);
  {
    // The inner block ends the registration before the send. The event can be built earlier
    // because it names a creator, not a process.
    Registration receiver(kKestrio, "Brevock Kestrio");
    ASSERT_EQ(receiver.err(), noErr);
  }
  EXPECT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr),
            procNotFound);
  AEDisposeDesc(&event);
}

TEST_F(AESendTest, FailuresAreReportedAndNothingIsDelivered) {
  Registration receiver(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(receiver.err(), noErr);
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 1, &event);

  PlatformSetCallFails("AESend", true);
  EXPECT_NE(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);
  // Switched off again at once, or the sends below would fail for this reason and not for their
  // own.
  PlatformSetCallFails("AESend", false);

  // Too large for one delivery.
  std::vector<uint8_t> big(platform::process::kMaxPacketBytes);
  // The data alone fills a whole packet, so the header and the other parameter take the event over
  // the limit.
  ASSERT_EQ(AEPutParamPtr(&event, 0x62696720, 0x64617461, big.data(), static_cast<Size>(big.size())), noErr);
  EXPECT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr),
            errPlatformEventTooLarge);

  AppleEvent null{typeNull, nullptr};
  EXPECT_EQ(AESend(&null, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr),
            errAENotAEDesc);

  PlatformReceivedKind kind = kPlatformReceivedEvent;
  AppleEvent received{typeNull, nullptr};
  // The receiver was registered throughout, so one receive at the end covers all three failed
  // sends.
  ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
  EXPECT_EQ(kind, kPlatformReceivedNothing);
  AEDisposeDesc(&event);
}

TEST_F(AESendTest, MalformedDeliveryIsDroppedAndTheNextStillArrives) {
  Registration receiver(kKestrio, "Brevock Kestrio");
  ASSERT_EQ(receiver.err(), noErr);
  // The registration's own socket: the one entry in the table.
  ProcessSerialNumber psn{0, kNoProcess};
  // Starting from kNoProcess gives the first process in the table. Its two longs are the pid and
  // the number that name the socket file.
  ASSERT_EQ(GetNextProcess(&psn), noErr);
  std::string socketPath =
      platform::process::SocketPath(TableDir(sandbox), static_cast<pid_t>(psn.highLongOfPSN), psn.lowLongOfPSN);
  const uint8_t junk[] = {'P', 'A', 'E', 'F', 9, 9};
  // SendPacket writes to the socket directly, which gets bytes that are not an event past AESend.
  // They are queued ahead of the good event.
  ASSERT_EQ(platform::process::SendPacket(socketPath, junk), noErr);
  AppleEvent event{typeNull, nullptr};
  BuildEvent(kKestrio, 77, &event);
  ASSERT_EQ(AESend(&event, nullptr, kDaemonSendMode, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);

  ASSERT_TRUE(WaitReadable(receiver.fd()));
  PlatformReceivedKind kind = kPlatformReceivedNothing;
  AppleEvent received{typeNull, nullptr};
  // A single call has to pass over the bad packet and return the event behind it; reporting
  // nothing, or an error, for the bad one would fail here.
  ASSERT_EQ(PlatformReceiveEvent(receiver.fd(), &kind, &received), noErr);
  ASSERT_EQ(kind, kPlatformReceivedEvent);
  EXPECT_EQ(DirectParameter(&received), 77);
  AEDisposeDesc(&received);
  AEDisposeDesc(&event);
}

TEST(PeerCredentials, ReceiverReadsTheSendersUserAndAcceptsOnlyItsOwn) {
  int pair[2];
  // Both ends are made by this process, so the peer's user is its own effective user.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  std::optional<uid_t> peer = platform::process::PeerUid(pair[0]);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, geteuid());
  EXPECT_TRUE(platform::process::PeerAllowed(peer));
  EXPECT_FALSE(platform::process::PeerAllowed(geteuid() + 1));
  // A sender whose user could not be read is refused, just like one with another user ID.
  EXPECT_FALSE(platform::process::PeerAllowed(std::nullopt));
  close(pair[0]);
  close(pair[1]);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A pipe is not a socket and has no peer credentials, so the result is empty and not some
  // default user ID.
  EXPECT_FALSE(platform::process::PeerUid(pipeFds[0]).has_value());
  close(pipeFds[0]);
  close(pipeFds[1]);
}
