// Senders that the daemon and the applications it talks to must not trust:
// another user's process, and a process that floods the daemon's port with
// packets that break the message-port protocol. Neither may get a message or
// an event through, and neither may keep well-formed messages from being
// served.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "DeviceSim.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxData = 65536;
constexpr OSType kKestrio = 0x4C413037;          // 'LA07'
constexpr AEEventClass kScanClass = 0x424D6F6E;  // 'BMon'
constexpr AEEventID kScanID = 0x7A343131;        // 'z411'

void PutLittle(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A message-port request as the protocol lays it out: "CFMP", version 1,
// flags, message ID, sequence, length, data.
Bytes Request(int32_t msgid, const Bytes& data, uint16_t flags = 0) {
  Bytes packet(20 + data.size());
  std::memcpy(packet.data(), "CFMP", 4);
  packet[4] = 1;
  packet[6] = static_cast<uint8_t>(flags);
  packet[7] = static_cast<uint8_t>(flags >> 8);
  PutLittle(packet, 8, static_cast<uint32_t>(msgid));
  PutLittle(packet, 12, 1);
  PutLittle(packet, 16, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), packet.begin() + 20);
  return packet;
}

// A well-formed network scan request from 10.0.0.<last> whose direct value
// is `direct`.
Bytes ScanReport(uint8_t direct, uint8_t last) { return {1, 1, 3, 0, 0, 0, 2, direct, 10, 0, 0, last}; }

// Runs body in a child process as the unprivileged user and returns its exit
// status. The child only makes system calls, so forking here is safe.
int RunAsNobody(const std::function<int()>& body) { return RunAsUser(kNobodyUid, body); }

// Sends the packet on a new connection and reports how the receiver answered:
// 0 when it hung up without a word, 6 when it kept the connection open (read
// it, in effect), other values when the connection could not be made.
int SendAndExpectHangUp(const std::string& path, const Bytes& packet) {
  int fd = ConnectRaw(path);
  if (fd < 0) return 4;
  if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    return errno == EPIPE || errno == ECONNRESET ? 0 : 5;
  }
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  ssize_t got = recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 6;
}

class DaemonHostileTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    InstallPeerApp(sandbox, kCardReaderBundle, "NR01");
  }

  // Lets another user reach a socket in the runtime directory (the
  // directories are opened for search, the socket for writing); Restore
  // closes the directories again, since the platform uses a runtime
  // directory only while it is the user's alone.
  void OpenForOthers(const std::string& socketPath) {
    std::string folder = std::filesystem::path(socketPath).parent_path().string();
    for (const std::string& path : {sandbox.base(), sandbox.runtime(), folder}) {
      struct stat info {};
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      opened.emplace_back(path, info.st_mode & 07777);
      ASSERT_EQ(chmod(path.c_str(), (info.st_mode & 07777) | 0711), 0);
    }
    ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
  }
  void Restore() {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) chmod(it->first.c_str(), it->second);
    opened.clear();
  }

  std::vector<std::pair<std::string, mode_t>> opened;
};

}  // namespace

TEST_F(DaemonHostileTest, AnotherUsersProcessCannotSendToThePort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  const std::string port = sandbox.runtime() + "/TESKAL_HID_MSG_PORT";
  OpenForOthers(port);
  // A perfectly good scan request and a card message, from the wrong user.
  Bytes card = ScanReport(0, 66);
  card.resize(20, 0);
  for (const Bytes& packet : {Request(6, ScanReport(66, 66)), Request(7, card), Request(10, ScanReport(66, 66), 1)}) {
    EXPECT_EQ(RunAsNobody([&] { return SendAndExpectHangUp(port, packet); }), 0);
  }
  Restore();

  // The daemon's own user is still served; nothing of the other's arrived.
  ASSERT_EQ(NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.7"}).status, 0);
  EXPECT_EQ(StatusText("UNIQUE_NUMBER"), "7");
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":5"}).size() == 1; }));
  EXPECT_EQ(Events("LA07").size(), 1u) << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_TRUE(Events("NR01").empty());
}

TEST_F(DaemonHostileTest, AnotherUsersProcessCannotDeliverAnEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  StartKestrioRunning();
  // The running Kestrio's own socket in the process table.
  std::string socketPath;
  const std::string table = sandbox.runtime() + "/processes";
  for (const auto& entry : std::filesystem::directory_iterator(table)) {
    if (entry.path().extension() == ".sock") socketPath = entry.path().string();
  }
  ASSERT_FALSE(socketPath.empty());

  // A scan request in its delivered (flat) form, exactly what AESend writes.
  auto flatEvent = [](SInt32 direct) {
    OSType creator = kKestrio;
    AEAddressDesc target{typeNull, nullptr};
    AppleEvent event{typeNull, nullptr};
    AEDesc flat{typeNull, nullptr};
    Bytes bytes;
    if (AECreateDesc(typeApplSignature, &creator, sizeof creator, &target) == noErr &&
        AECreateAppleEvent(kScanClass, kScanID, &target, kAutoGenerateReturnID, kAnyTransactionID, &event) == noErr &&
        AEPutParamPtr(&event, keyDirectObject, typeSInt32, &direct, sizeof direct) == noErr &&
        AECoerceDesc(&event, typeAppParameters, &flat) == noErr) {
      bytes.resize(static_cast<size_t>(AEGetDescDataSize(&flat)));
      AEGetDescData(&flat, bytes.data(), static_cast<Size>(bytes.size()));
    }
    AEDisposeDesc(&flat);
    AEDisposeDesc(&event);
    AEDisposeDesc(&target);
    return bytes;
  };
  const Bytes hostile = flatEvent(66);
  ASSERT_FALSE(hostile.empty());
  OpenForOthers(socketPath);
  const Bytes front = {'P', 'F', 'R', 'T'};
  for (const Bytes& packet : {hostile, front}) {
    EXPECT_EQ(RunAsNobody([&] { return SendAndExpectHangUp(socketPath, packet); }), 0);
  }
  Restore();

  // The stand-in takes connections in order, so once an event of the right
  // user has arrived, the other user's connections have been dealt with.
  const Bytes own = flatEvent(67);
  AppleEvent event{typeNull, nullptr};
  AEDesc flat{typeNull, nullptr};
  ASSERT_EQ(AECreateDesc(typeAppParameters, own.data(), static_cast<Size>(own.size()), &flat), noErr);
  ASSERT_EQ(AECoerceDesc(&flat, typeAppleEvent, &event), noErr);
  EXPECT_EQ(AESend(&event, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout, nullptr, nullptr), noErr);
  AEDisposeDesc(&event);
  AEDisposeDesc(&flat);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":67"}).size() == 1; }))
      << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_EQ(Events("LA07").size(), 1u) << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_TRUE(PeerAppLines(sandbox, "LA07", {"\"kind\":\"front\""}).empty());
}

// Many connections at once, each breaking the protocol another way, some
// asking for replies they never read, some hanging up half-way; afterwards a
// well-formed request is served as ever.
TEST_F(DaemonHostileTest, AFloodOfOversizedAndMalformedPacketsLeavesTheDaemonServing) {
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  const std::string port = sandbox.runtime() + "/TESKAL_HID_MSG_PORT";

  Bytes good = Request(6, ScanReport(66, 66));
  auto changed = [&](size_t at, uint8_t value) {
    Bytes packet = good;
    packet[at] = value;
    return packet;
  };
  Bytes lengthTooLarge = good;
  PutLittle(lengthTooLarge, 16, 13);
  Bytes lengthTooSmall = good;
  PutLittle(lengthTooSmall, 16, 11);
  Bytes lengthHuge = good;
  PutLittle(lengthHuge, 16, 0xFFFFFFF0u);
  Bytes oversized = Request(6, Bytes(kMaxData + 4096, 1));
  Bytes overLimitByOne = Request(6, Bytes(kMaxData + 1, 1));
  const std::vector<Bytes> packets = {
      Bytes(good.begin(), good.begin() + 19),  // shorter than the header
      {},                                      // empty
      changed(0, 'X'),                         // wrong magic
      changed(4, 2),                           // wrong version
      changed(6, 0x80),                        // unknown flag
      changed(7, 0x01),                        // unknown flag in the high byte
      changed(6, 0x02),                        // a reply, not a request
      changed(6, 0x06),                        // a reply with data
      lengthTooLarge,
      lengthTooSmall,
      lengthHuge,  // length fields that lie
      oversized,
      overLimitByOne,                  // more data than a port takes
      Bytes(70000, 0xEE),              // garbage, larger than any packet
      Request(6, {}),                  // a report without data
      Request(6, Bytes(kMaxData, 1)),  // the largest packet, wrong size for a report
      Request(10, {1, 1, 3}),          // a report far too short
      Request(7, {}),                  // card messages too short to read
      Request(7, {1}),
      Request(7, Bytes(19, 1)),
      Request(-1, ScanReport(66, 66)),  // unknown message IDs
      Request(0x7FFFFFFF, Bytes(kMaxData, 0xFF)),
  };

  constexpr int kSenders = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int round = 0; round < kRounds; ++round) {
        int fd = ConnectRaw(port);
        if (fd < 0) {
          ++failures;
          continue;
        }
        // Every other round the sender asks for replies it never reads.
        for (size_t i = 0; i < packets.size(); ++i) {
          Bytes packet = packets[(i + static_cast<size_t>(s)) % packets.size()];
          if ((round + s) % 2 == 1 && packet.size() >= 20 && packet[0] == 'C') packet[6] |= 0x01;
          // The socket refuses what it cannot carry as one packet; a
          // connection the daemon hung up on ends this round early.
          if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EMSGSIZE &&
              errno != EAGAIN) {
            break;
          }
          // Some senders vanish in the middle of their stream.
          if (s == 3 && i == packets.size() / 2 && round % 3 == 0) break;
        }
        close(fd);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failures.load(), 0) << "connections refused during the flood";

  // A well-formed request afterwards is handled and reaches the Kestrio
  // stand-in; nothing of the flood did.
  RunResult sent = NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.7"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(StatusText("UNIQUE_NUMBER"), "7");
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":5"}).size() == 1; }))
      << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_EQ(Events("LA07").size(), 1u) << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_TRUE(Events("NR01").empty());
  EXPECT_FALSE(daemon->Wait(std::chrono::milliseconds(0)).has_value()) << daemon->Stderr();
}

// A daemon that has run out of descriptors cannot accept the connections
// waiting on its port; it must neither spin on them nor stop serving once
// descriptors are free again.
TEST_F(DaemonHostileTest, ConnectionsBeyondTheDescriptorLimitLeaveTheDaemonIdleAndServing) {
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  // The limit comes once the daemon is fully up, its main loop serving an
  // attached panel: start-up itself is not what this is about.
  const std::string panel = AttachDevice();
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : DeviceLog(sandbox, panel)) {
      if (line.find("\"event\":\"open\"") != std::string::npos) return true;
    }
    return false;
  })) << daemon->Stderr();
  rlimit limit{64, 64};
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const std::string port = sandbox.runtime() + "/TESKAL_HID_MSG_PORT";
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectRaw(port);
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 200u) << "connections refused";

  // An idle daemon uses next to nothing; one that spins on the listener
  // uses as much of a core as it gets, which on a loaded machine may be a
  // small share, so the bound is far below that and far above idle.
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::duration<double> before = ProcessorTime(daemon->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::chrono::duration<double> used = ProcessorTime(daemon->pid()) - before;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_GE(before.count(), 0);
  EXPECT_LT(used.count(), 0.05 * elapsed.count()) << "seconds of processor time in " << elapsed.count() << " s";

  for (int fd : held) close(fd);
  RunResult sent = NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.7"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":5"}).size() == 1; }))
      << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_FALSE(daemon->Wait(std::chrono::milliseconds(0)).has_value()) << daemon->Stderr();
}
