// The daemon as a real process in a sandbox, driven by netevent: network scan
// requests, control requests, card messages, malformed input, bursts, and its
// start and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "Daemon.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"

using namespace testing_support;

namespace {

class DaemonNetworkTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    InstallPeerApp(sandbox, kCardReaderBundle, "NR01");
  }

  void ResetStatus() {
    for (CFStringRef key : {kStatusKeyUniqueNumber, kStatusKeyIsNetworkScanning, kStatusKeyRemoteIPAddress}) {
      ScannerStatus::SetValue(key, nullptr);
    }
  }
};

const std::vector<std::string> kScanParams = {
    "\"class\":\"BMon\"",
    "\"id\":\"z412\"",
    "\"priority\":0",
    "{\"key\":\"----\",\"type\":\"long\",\"size\":4,\"hex\":\"05000000\",\"value\":5}",
    "{\"key\":\"rsln\",\"type\":\"long\",\"size\":4,\"hex\":\"03000000\",\"value\":3}",
    "{\"key\":\"NtSc\",\"type\":\"true\",\"size\":1,\"hex\":\"01\"}",
    "\"key\":\"rmip\",\"type\":\"utxt\",\"size\":26",
    "\"text\":\"192.168.1.200\""};

// The text of a number field ("pid") of a logged line.
std::string NumberField(const std::string& line, const std::string& name) {
  size_t at = line.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return line.substr(at, line.find_first_not_of("-0123456789", at) - at);
}

// A 'long' parameter as peerapp logs it.
std::string LongParameter(const std::string& key, int value) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                (value >> 24) & 0xFF);
  return "{\"key\":\"" + key + "\",\"type\":\"long\",\"size\":4,\"hex\":\"" + hex +
         "\",\"value\":" + std::to_string(value) + "}";
}

}  // namespace

TEST_F(DaemonNetworkTest, StartsPublishingItsPortAndStopsOnEitherSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    auto running = StartDaemon(sandbox);
    ASSERT_TRUE(PortServed(sandbox)) << running->Stderr();
    EXPECT_EQ(StatusText("SCAN_DATA_MESSAGE_PORT"), "\"TESKAL_READ_MSG_PORT\"");
    running->Signal(signal);
    EXPECT_EQ(running->Wait(std::chrono::seconds(30)), 0);
    EXPECT_FALSE(PortServed(sandbox));
    // The published value stays after the daemon has ended.
    EXPECT_EQ(StatusText("SCAN_DATA_MESSAGE_PORT"), "\"TESKAL_READ_MSG_PORT\"");
  }
}

TEST_F(DaemonNetworkTest, ASecondDaemonEndsNamingTheFirstAndAKilledOneBlocksNothing) {
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  // The second ends at once with status 1 and one line that names the first;
  // the first still serves the port, and a message is handled once.
  ChildProcess second(DaemonProgram(), {});
  ASSERT_EQ(second.Wait(std::chrono::seconds(30)), 1) << second.Stderr();
  EXPECT_EQ(second.Stderr(),
            "<3>buttonmonitor is already running (pid " + std::to_string(daemon->pid()) + "); this one ends\n");
  EXPECT_EQ(second.Stdout(), "");
  ASSERT_EQ(NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":5"}).size() == 1; }));
  ASSERT_EQ(NetEvent({"scan", "--kind", "2", "--direct", "6", "--rsln", "3", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":6"}).size() == 1; }));
  EXPECT_EQ(Events("LA07").size(), 2u);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(std::chrono::seconds(30)), 0);
  daemon.reset();
  EXPECT_FALSE(PortServed(sandbox));

  // A daemon killed outright leaves its socket and its claim behind; the next
  // one starts and takes both over.
  auto killed = StartDaemon(sandbox);
  killed->Signal(SIGKILL);
  killed->Wait();
  EXPECT_TRUE(FileExists(sandbox.runtime() + "/TESKAL_HID_MSG_PORT"));
  daemon = StartDaemon(sandbox);
  EXPECT_TRUE(PortServed(sandbox));
  ASSERT_EQ(NetEvent({"scan", "--kind", "2", "--direct", "7", "--rsln", "3", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", {"\"value\":7"}).size() == 1; }));
}

TEST_F(DaemonNetworkTest, ScanRequestReachesTheRunningKestrio) {
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  auto sent = NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "192.168.1.200"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // No reply data: the callout returns none.
  EXPECT_NE(sent.out.find("reply: no data"), std::string::npos) << sent.out;
  EXPECT_EQ(StatusText("UNIQUE_NUMBER"), "-56");
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
  EXPECT_EQ(StatusText("RemoteIPAddress"), "\"192.168.1.200\"");
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", kScanParams).size() == 1; }))
      << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  EXPECT_EQ(Events("LA07", {"\"launch\":false", "\"mode\":97"}).size(), 1u);
}

TEST_F(DaemonNetworkTest, ScanRequestLaunchesKestrioWhenItIsNotRunning) {
  daemon = StartDaemon(sandbox);
  ASSERT_EQ(
      NetEvent({"scan", "--kind", "2", "--direct", "5", "--rsln", "3", "--from", "192.168.1.200", "--id", "10"}).status,
      0);
  std::vector<std::string> launched = kScanParams;
  launched.push_back("\"launch\":true");
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07", launched).size() == 1; }))
      << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
}

// Messages that come faster than the application starts all go to the one copy
// that the first of them launched: in the order they were sent, after the
// event it was launched with.
TEST_F(DaemonNetworkTest, ABurstLaunchesTheApplicationOnceAndEveryMessageFollowsTheLaunchEvent) {
  struct Case {
    const char* creator;
    std::vector<std::string> message;  // its numbered value starts at 0
    const char* numberedKey;
  };
  const Case cases[] = {
      {"LA07", {"scan", "--kind", "1", "--direct", "0", "--rsln", "1", "--from", "10.0.0.7"}, "----"},
      {"NR01", {"card", "--card", "0", "--dprt", "2", "--from", "10.0.0.7"}, "CARD"},
  };
  constexpr int kBurst = 20;
  // The applications take a second to start, as real ones do, so that the
  // burst surely comes while they are starting.
  daemon = StartDaemon(sandbox, {"PEERAPP_START_DELAY=1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creator);
    std::vector<std::string> arguments{"--count", std::to_string(kBurst), "--sequence"};
    arguments.insert(arguments.end(), c.message.begin(), c.message.end());
    auto sent = NetEvent(arguments, /*wait=*/false);
    ASSERT_EQ(sent.status, 0) << sent.err;
    std::string log = sandbox.runtime() + "/peerapp-" + c.creator + ".log";
    ASSERT_TRUE(WaitUntil([&] { return Events(c.creator).size() >= kBurst; }, std::chrono::seconds(60)))
        << ReadFile(log);

    std::vector<pid_t> started = PeerAppPids(sandbox, c.creator);
    ASSERT_EQ(started.size(), 1u) << ReadFile(log);
    // Its output is its own, not the daemon's.
    for (int fd : {1, 2}) {
      std::string target = DescriptorTarget(started[0], fd);
      EXPECT_TRUE(target == "/dev/null" || target.starts_with("socket:")) << "descriptor " << fd << ": " << target;
    }
    std::vector<std::string> events = Events(c.creator);
    ASSERT_EQ(events.size(), static_cast<size_t>(kBurst)) << ReadFile(log);
    for (int i = 0; i < kBurst; ++i) {
      const std::string& line = events[static_cast<size_t>(i)];
      EXPECT_EQ(NumberField(line, "pid"), std::to_string(started[0])) << line;
      EXPECT_NE(line.find(i == 0 ? "\"launch\":true" : "\"launch\":false"), std::string::npos) << line;
      EXPECT_NE(line.find(LongParameter(c.numberedKey, i)), std::string::npos) << "event " << i << ": " << line;
    }
  }
}

TEST_F(DaemonNetworkTest, MalformedIgnoredAndStoppedMessages) {
  struct Case {
    const char* name;
    const char* id;
    const char* hex;
    const char* unique;
    const char* networkScanning;
  };
  // Address 192.168.1.200 unless the case says otherwise; no case sends an event.
  const Case cases[] = {
      {"report of 11 bytes", "6", "01 01 03 00 00 00 02 05 c0 a8 01", "(absent)", "(absent)"},
      {"report of 13 bytes", "6", "01 01 03 00 00 00 02 05 c0 a8 01 c8 00", "(absent)", "(absent)"},
      {"unknown message 8", "8", "01 01 03 00 00 00 02 05 c0 a8 01 c8", "(absent)", "(absent)"},
      {"byte 0 not 1", "6", "02 01 03 00 00 00 02 05 c0 a8 01 c8", "(absent)", "(absent)"},
      {"byte 1 is 3", "6", "01 03 03 00 00 00 02 05 c0 a8 01 c8", "-56", "(absent)"},
      {"no scan kind", "10", "01 01 03 00 00 00 00 05 c0 a8 01 c8", "-56", "true"},
      {"stop at once", "6", "01 01 03 00 00 00 07 05 c0 a8 01 c8", "-56", "true"},
      {"from 10.0.0.7", "6", "01 03 00 00 00 00 00 00 0a 00 00 07", "7", "(absent)"},
      {"card message of 19 bytes", "7", "01 01 00 00 00 00 00 00 0a 00 00 07 01 00 00 00 02 00 00", "(absent)",
       "(absent)"},
  };
  daemon = StartDaemon(sandbox);
  for (const Case& c : cases) {
    ResetStatus();
    auto sent = NetEvent({"raw", "--id", c.id, "--hex", c.hex});
    ASSERT_EQ(sent.status, 0) << c.name << ": " << sent.err;
    EXPECT_EQ(StatusText("UNIQUE_NUMBER"), c.unique) << c.name;
    EXPECT_EQ(StatusText("IsNetworkScanning"), c.networkScanning) << c.name;
    EXPECT_EQ(StatusText("RemoteIPAddress"), "(absent)") << c.name;
  }
  // A last real request shows the daemon was listening all along, and that
  // nothing before it reached either application.
  ASSERT_EQ(NetEvent({"scan", "--kind", "1", "--direct", "1", "--rsln", "1", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07").size() == 1; }));
  EXPECT_EQ(Events("LA07", {"\"id\":\"z411\""}).size(), 1u);
  EXPECT_TRUE(Events("NR01").empty());
}

TEST_F(DaemonNetworkTest, ControlRequestsWithAndWithoutTheScannerLibrary) {
  daemon = StartDaemon(sandbox);
  // Without the library: a start resets the status, an end only writes it.
  ASSERT_EQ(NetEvent({"control", "start", "--from", "192.168.1.200"}).status, 0);
  EXPECT_EQ(StatusText("IsNetworkScanning"), "false");
  EXPECT_EQ(StatusText("RemoteIPAddress"), "\"\"");
  ASSERT_EQ(NetEvent({"control", "end", "--from", "192.168.1.200"}).status, 0);
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
  EXPECT_EQ(StatusText("RemoteIPAddress"), "\"\"");

  InstallScannerLib(sandbox);
  ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, CFSTR("1.2.3.4"));
  ASSERT_EQ(NetEvent({"control", "start", "--from", "192.168.1.200"}).status, 0);
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
  EXPECT_EQ(StatusText("RemoteIPAddress"), "\"1.2.3.4\"");
  ASSERT_EQ(NetEvent({"control", "end", "--from", "192.168.1.200"}).status, 0);
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
  EXPECT_EQ(StatusText("RemoteIPAddress"), "\"\"");
  EXPECT_EQ(ScannerLibCallNames(ScannerLibLogPath(sandbox)),
            (std::vector<std::string>{"EnableScannerEx", "ScanVersion", "DeviceParameterSet", "DisableScanner",
                                      "EnableScannerEx", "EndNetworkScan", "DisableScanner"}));
  auto pushed = ReadScannerLibLog(ScannerLibLogPath(sandbox))[2];
  EXPECT_EQ(pushed.Number("stringCount"), 1);  // no application list: the empty packet
  EXPECT_EQ(pushed.hex, "00000000");
}

TEST_F(DaemonNetworkTest, CardMessagesFollowTheUsersChoice) {
  struct Case {
    std::vector<std::string> setting;  // defaults write arguments after the key; empty: absent
    bool notified;
  };
  daemon = StartDaemon(sandbox);
  size_t expected = 0;
  for (const Case& c : {Case{{"-bool", "false"}, false}, Case{{"-bool", "true"}, true}, Case{{}, true},
                        Case{{"-int", "0"}, false}, Case{{"-string", "NO"}, false}}) {
    std::vector<std::string> write{"write", "com.brevock.net.card.read01", "Notify If Card Inserted"};
    write.insert(write.end(), c.setting.begin(), c.setting.end());
    if (c.setting.empty()) {
      testing_support::Run(BuiltProgram("tools/defaults/defaults"),
                           {"delete", "com.brevock.net.card.read01", "Notify If Card Inserted"});
    } else {
      ASSERT_EQ(testing_support::Run(BuiltProgram("tools/defaults/defaults"), write).status, 0);
    }
    ASSERT_EQ(NetEvent({"card", "--card", "1", "--dprt", "2", "--from", "10.0.0.7"}).status, 0);
    if (c.notified) ++expected;
    EXPECT_TRUE(WaitUntil([&] { return Events("NR01").size() == expected; }, std::chrono::seconds(10)));
  }
  // Nothing more arrives later for the cases that were off; with the notice on
  // again, a card whose value is all ones is announced without it.
  ASSERT_EQ(testing_support::Run(BuiltProgram("tools/defaults/defaults"),
                                 {"write", "com.brevock.net.card.read01", "Notify If Card Inserted", "-bool", "true"})
                .status,
            0);
  ASSERT_EQ(NetEvent({"card", "--card", "-1", "--dprt", "2", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("NR01").size() == expected + 1; }));
  std::string last = Events("NR01").back();
  EXPECT_EQ(last.find("\"key\":\"CARD\""), std::string::npos) << last;
  EXPECT_NE(last.find("{\"key\":\"DPRT\",\"type\":\"long\",\"size\":4,\"hex\":\"02000000\",\"value\":2}"),
            std::string::npos);
  EXPECT_NE(last.find("\"text\":\"10.0.0.7\""), std::string::npos);
  EXPECT_NE(last.find("\"class\":\"LN01\",\"id\":\"2007\",\"priority\":1"), std::string::npos) << last;
}

TEST_F(DaemonNetworkTest, BurstOfMixedMessagesArrivesInOrderAndTheDaemonStillStops) {
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  constexpr int kRounds = 15;
  constexpr int kPerRound = 100;
  for (int round = 0; round < kRounds; ++round) {
    // Scan requests whose direct value tells the round, each waiting for its
    // reply so that the rounds stay in order across senders; then noise.
    auto scans = NetEvent({"--count", std::to_string(kPerRound), "scan", "--kind", "1", "--direct",
                           std::to_string(round), "--rsln", "1", "--from", "10.0.0.7"});
    ASSERT_EQ(scans.status, 0) << scans.err;
    ASSERT_EQ(NetEvent({"--count", "30", "raw", "--id", "6", "--hex", "01 01"}, false).status, 0);
    ASSERT_EQ(NetEvent({"--count", "20", "raw", "--id", "99", "--hex", "00"}, false).status, 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07").size() == kRounds * kPerRound; }, std::chrono::seconds(120)))
      << Events("LA07").size();
  int lastRound = 0;
  for (const std::string& line : Events("LA07")) {
    size_t at = line.find("\"key\":\"----\"");
    int round = std::stoi(line.substr(line.find("\"value\":", at) + 8));
    EXPECT_GE(round, lastRound);
    lastRound = round;
  }
  EXPECT_EQ(lastRound, kRounds - 1);
}
