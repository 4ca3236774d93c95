// The whole daemon on the udev backend, against USB HID devices faked with
// umockdev: buttonmonitor as a real process that inherits the preload
// library and the testbed from this one, peerapp as the Kestrio
// application, and the scanner library stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Daemon.h"
#include "FakeUsbHid.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"

using namespace testing_support;
using namespace umockdev_support;

namespace {

using Report = std::vector<uint8_t>;  // kind, direct, rsln

const std::string kDirectZero = "{\"key\":\"----\",\"type\":\"long\",\"size\":4,\"hex\":\"00000000\",\"value\":0}";
const std::string kRslnZero = "{\"key\":\"rsln\",\"type\":\"long\",\"size\":4,\"hex\":\"00000000\",\"value\":0}";

class DaemonUdevTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    InstallScannerLib(sandbox);
    // The sandbox chooses the simulated registry for every program; this
    // daemon is to read udev, which the testbed fakes.
    daemon = StartDaemon(sandbox, {"PLATFORM_IOKIT_BACKEND=udev"});
    ASSERT_TRUE(PortServed(sandbox)) << daemon->Stderr();
  }
  size_t Pushes() const {
    std::vector<std::string> calls = ScannerLibCallNames(ScannerLibLogPath(sandbox));
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "DeviceParameterSet"));
  }
  // Descriptors the daemon holds open on the device's node: one while a
  // reader serves it.
  int Opened(const FakeUsbHid& device) const { return OpenDescriptors(daemon->pid(), device); }
  std::vector<std::string> ScanEvents(std::vector<std::string> fragments = {}) const {
    fragments.insert(fragments.begin(), "\"class\":\"BMon\"");
    return PeerAppLines(sandbox, "LA07", fragments);
  }
  // Adds the panel and waits until the daemon serves it: its reader has the
  // node open and the destination list has been pushed.
  FakeUsbHid AddServed() {
    size_t pushes = Pushes();
    FakeUsbHid device = testbed.Add();
    EXPECT_TRUE(WaitUntil([&] { return Pushes() == pushes + 1 && Opened(device) == 1; })) << daemon->Stderr();
    return device;
  }

  Testbed testbed;
};

}  // namespace

TEST_F(DaemonUdevTest, APanelAddedLaterIsServedAndOtherDevicesAreNot) {
  EXPECT_EQ(Pushes(), 0u);
  EXPECT_EQ(StatusText("IsNetworkScanning"), "(absent)");
  FakeUsbHid other = testbed.Add({.vendor = 0x1234});
  FakeUsbHid panel = testbed.Add();
  ASSERT_TRUE(WaitUntil([&] { return Pushes() == 1 && Opened(panel) == 1; })) << daemon->Stderr();
  // The daemon handles arrivals in order, so it has seen the other one too.
  EXPECT_EQ(Opened(other), 0);
  EXPECT_EQ(StatusText("IsNetworkScanning"), "false");
}

TEST_F(DaemonUdevTest, InputReportsBecomeScanRequests) {
  FakeUsbHid panel = AddServed();
  ASSERT_TRUE(panel.Send(Report{1, 0, 0}));
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 1; })) << daemon->Stderr();
  EXPECT_EQ(ScanEvents({"\"id\":\"z411\"", kDirectZero, kRslnZero}).size(), 1u);

  // The release: kind 0 only resets the network flag.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ASSERT_TRUE(panel.Send(Report{0, 0, 0}));
  ASSERT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "false"; }));
  EXPECT_EQ(ScanEvents().size(), 1u);

  ASSERT_TRUE(panel.Send(Report{2, 4, 3}));
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 2; }));
  EXPECT_EQ(ScanEvents({"\"id\":\"z412\"", "\"hex\":\"04000000\"", "\"hex\":\"03000000\""}).size(), 1u);
}

TEST_F(DaemonUdevTest, RemovalClosesTheReaderAndAReturningPanelIsServedAgain) {
  FakeUsbHid first = AddServed();
  testbed.Remove(first);
  // The node's terminal stays open on this side, so nothing but the removal
  // notice can have made the daemon let go of it.
  ASSERT_TRUE(WaitUntil([&] { return Opened(first) == 0; })) << daemon->Stderr();
  EXPECT_EQ(Pushes(), 1u);

  FakeUsbHid second = AddServed();
  EXPECT_EQ(Pushes(), 2u);
  ASSERT_TRUE(second.Send(Report{1, 0, 0}));
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 1; })) << daemon->Stderr();
}

namespace {

// The daemon as an ordinary user would run it: a node that its mode closes
// to it cannot be opened.
class DaemonUdevAccessTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take away root's power over file modes";
    DaemonTest::SetUp();
    daemon = StartDaemonBoundByFileModes(sandbox, {"PLATFORM_IOKIT_BACKEND=udev"});
    ASSERT_TRUE(PortServed(sandbox)) << daemon->Stderr();
  }
  std::vector<std::string> OpenLines() const {
    std::vector<std::string> lines;
    std::istringstream text(daemon->Stderr());
    for (std::string line; std::getline(text, line);) {
      if (line.find("cannot open the device") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  Testbed testbed;
};

}  // namespace

TEST_F(DaemonUdevAccessTest, ANodeTheUserCannotOpenIsToldOncePerAttachmentWithTheUdevRule) {
  for (size_t attachment = 1; attachment <= 2; ++attachment) {
    FakeUsbHid panel = testbed.Add({.nodeMode = 0});
    ASSERT_TRUE(WaitUntil([&] { return OpenLines().size() == attachment; })) << daemon->Stderr();
    EXPECT_EQ(OpenLines().back(), "<3>cannot open the device " + panel.node +
                                      ": Permission denied; this user needs a udev rule that lets it read the node "
                                      "(70-brevock.rules in the README)");
    // The attachment seen again is not told again.
    testbed.Announce(panel, "change");
    ASSERT_EQ(NetEvent({"control", "end", "--from", "10.0.0.7"}).status, 0);
    EXPECT_EQ(OpenLines().size(), attachment);
    EXPECT_EQ(OpenDescriptors(daemon->pid(), panel), 0);
    testbed.Remove(panel);
  }
  EXPECT_FALSE(daemon->Wait(std::chrono::milliseconds(0)).has_value());
}
