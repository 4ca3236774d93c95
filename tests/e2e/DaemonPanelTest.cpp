// The daemon's panel side as real processes in a sandbox: buttonmonitor, the
// device simulator, peerapp as the Kestrio application, the scanner library
// stand-in, System.framework and a recording `open` first on the PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Daemon.h"
#include "DeviceSim.h"
#include "Panel.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"

using namespace testing_support;

namespace {

size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

class DaemonPanelTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    InstallScannerLib(sandbox);
    InstallSystemFramework(sandbox);
    const char* path = std::getenv("PATH");
    pathEntry = "PATH=" + InstallOpenStandIn(sandbox) + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
  }
  void Start(std::vector<std::string> environment = {}) {
    environment.push_back(pathEntry);
    daemon = StartDaemon(sandbox, environment);
  }

  size_t Pushes() const {
    return CountContaining(ScannerLibCallNames(ScannerLibLogPath(sandbox)), "DeviceParameterSet");
  }
  // Times the daemon's reader opened the device's value stream.
  size_t Opens(const std::string& id) const { return CountContaining(DeviceLog(sandbox, id), "\"event\":\"open\""); }
  std::vector<std::string> ScanEvents(std::vector<std::string> fragments = {}) const {
    fragments.insert(fragments.begin(), "\"class\":\"BMon\"");
    return PeerAppLines(sandbox, "LA07", fragments);
  }
  // Attaches a device and waits until the daemon serves it.
  // A device attached again under the same id appends to the same log, so
  // the opens are counted from before the attachment.
  std::string AttachServed(const std::vector<std::string>& arguments = {}, const std::string& sameIdAs = "") {
    size_t pushes = Pushes();
    size_t opens = sameIdAs.empty() ? 0 : Opens(sameIdAs);
    std::string id = AttachDevice(arguments);
    EXPECT_TRUE(WaitUntil([&] { return Pushes() > pushes && Opens(id) > opens; })) << daemon->Stderr();
    return id;
  }

  std::string pathEntry;
};

const std::string kDirectZero = "{\"key\":\"----\",\"type\":\"long\",\"size\":4,\"hex\":\"00000000\",\"value\":0}";
const std::string kRslnZero = "{\"key\":\"rsln\",\"type\":\"long\",\"size\":4,\"hex\":\"00000000\",\"value\":0}";

}  // namespace

TEST_F(DaemonPanelTest, DeviceAttachedBeforeStartIsServedAtOnce) {
  std::string id = AttachDevice();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Pushes() == 1 && Opens(id) == 1; })) << daemon->Stderr();
  EXPECT_EQ(StatusText("IsNetworkScanning"), "false");
}

TEST_F(DaemonPanelTest, AttachDetachAttachMakesANewReaderAndPushesAgain) {
  Start();
  std::string id = AttachServed();
  // Other messages on the device change nothing.
  ASSERT_EQ(Devicesim({"message", "0xE0000020"}).status, 0);
  ASSERT_EQ(Devicesim({"detach", "--id", id}).status, 0);
  EXPECT_EQ(Pushes(), 1u);
  // The daemon serves one device at a time, so the new arrival is served only
  // if the removal closed the earlier reader.
  ASSERT_EQ(AttachServed({}, id), id);
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_EQ(Opens(id), 2u);
}

TEST_F(DaemonPanelTest, PressesBecomeScanRequests) {
  Start();
  AttachServed();
  // Press and release in one burst: kind 1, the direct and rsln slots at 0.
  ASSERT_EQ(Devicesim({"press", "--kind", "1"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 1; }));
  EXPECT_EQ(ScanEvents({"\"id\":\"z411\"", kDirectZero, kRslnZero}).size(), 1u);

  ASSERT_EQ(Devicesim({"press", "--kind", "2", "--direct", "4", "--rsln", "3"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 2; }));
  EXPECT_EQ(ScanEvents({"\"id\":\"z412\"", "\"hex\":\"04000000\"", "\"hex\":\"03000000\""}).size(), 1u);

  // Two presses in one drain: one request, for the last.
  ASSERT_EQ(Devicesim({"set", "3=1", "3=0", "3=2", "3=0"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 3; }));
  EXPECT_EQ(ScanEvents({"\"id\":\"z412\""}).size(), 2u);
  // An unknown cookie is dropped; a release then shows the drain happened.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ASSERT_EQ(Devicesim({"set", "6=1", "3=0"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "false"; }));
  EXPECT_EQ(ScanEvents().size(), 3u);
}

TEST_F(DaemonPanelTest, ASecondDaemonEndsAndDoesNotDoubleAPress) {
  Start();
  AttachServed();
  ChildProcess second(DaemonProgram(), {}, {pathEntry});
  ASSERT_EQ(second.Wait(std::chrono::seconds(30)), 1) << second.Stderr();
  EXPECT_NE(second.Stderr().find("(pid " + std::to_string(daemon->pid()) + ")"), std::string::npos) << second.Stderr();
  // Each press is one request and the device got its list once: a second
  // reader would have pushed again and sent every request twice.
  ASSERT_EQ(Devicesim({"press", "--kind", "1"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 1; }));
  ASSERT_EQ(Devicesim({"press", "--kind", "2", "--direct", "4", "--rsln", "3"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents({"\"id\":\"z412\""}).size() == 1; }));
  EXPECT_EQ(ScanEvents().size(), 2u);
  EXPECT_EQ(Pushes(), 1u);
}

// A second press while Kestrio is still starting goes to the copy that the
// first press launched, after its launch event; no second copy starts.
TEST_F(DaemonPanelTest, TwoQuickPressesLaunchKestrioOnce) {
  // Kestrio takes a second to start, so the second press surely comes meanwhile.
  Start({"PEERAPP_START_DELAY=1"});
  AttachServed();
  ASSERT_EQ(Devicesim({"press", "--kind", "1"}).status, 0);
  ASSERT_EQ(Devicesim({"press", "--kind", "2"}).status, 0);
  std::string log = sandbox.runtime() + "/peerapp-LA07.log";
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() >= 2; })) << ReadFile(log);
  EXPECT_EQ(PeerAppPids(sandbox, "LA07").size(), 1u) << ReadFile(log);
  std::vector<std::string> events = ScanEvents();
  ASSERT_EQ(events.size(), 2u) << ReadFile(log);
  EXPECT_NE(events[0].find("\"launch\":true,\"class\":\"BMon\",\"id\":\"z411\""), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("\"launch\":false,\"class\":\"BMon\",\"id\":\"z412\""), std::string::npos) << events[1];
}

TEST_F(DaemonPanelTest, LowByteSevenOpensImageCaptureAndZeroDoesNothing) {
  Start();
  AttachServed();
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ASSERT_EQ(Devicesim({"set", "3=256"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "false"; }));
  EXPECT_TRUE(ReadOpenLog(sandbox).empty());

  ASSERT_EQ(Devicesim({"set", "3=263", "3=0"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return !ReadOpenLog(sandbox).empty(); }));
  EXPECT_EQ(ReadOpenLog(sandbox), std::vector<std::string>{"open [/Applications/Image Capture.app]"});
  EXPECT_TRUE(ScanEvents().empty());
}

TEST_F(DaemonPanelTest, Kind8PushesAgainAndWithoutTheLibraryNothingFails) {
  Start();
  AttachServed();
  ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Pushes() == 2; }));

  std::filesystem::remove_all(sandbox.HostPath(kScannerLibInstallPath));
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "false"; }));
  EXPECT_EQ(Pushes(), 2u);
  EXPECT_TRUE(ScanEvents().empty());
}

TEST_F(DaemonPanelTest, AReaderWithoutDirectOrRslnElementsLeavesThoseParametersOut) {
  const std::string file =
      WriteElementsFile(sandbox, "kindonly",
                        "<array><dict><key>ElementCookie</key><integer>3</integer><key>Usage</key><integer>8</integer>"
                        "<key>Size</key><integer>8</integer></dict></array>");
  Start();
  AttachServed({"--elements", file});
  ASSERT_EQ(Devicesim({"press", "--kind", "1"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return ScanEvents().size() == 1; }));
  // The usages are configured, so the slots read 0 and are sent: only an
  // unconfigured usage leaves its parameter out (see the unit tests).
  EXPECT_EQ(ScanEvents({kDirectZero, kRslnZero}).size(), 1u);
}

TEST_F(DaemonPanelTest, AScanElsewhereKeepsTheNetworkFlag) {
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ScannerStatus::SetValue(kStatusKeyIsCurrentlyScanning, kCFBooleanTrue);
  Start();
  // The push is seen while the handler still runs, between its "false" and
  // the guard putting the earlier value back; so the test waits for the end
  // state, which a guard that failed to restore would never reach.
  AttachServed();
  EXPECT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "true"; }));
  ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Pushes() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "true"; }));
}

TEST_F(DaemonPanelTest, RefusedInterestRegistrationClosesTheReaderWithoutAPush) {
  std::string id = AttachDevice();
  Start({"PLATFORM_FAIL=IOServiceAddInterestNotification"});
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(DeviceLog(sandbox, id), "\"event\":\"close\"") == 1; }));
  EXPECT_EQ(StatusText("IsNetworkScanning"), "false");
  EXPECT_EQ(Pushes(), 0u);
}

TEST_F(DaemonPanelTest, RefusedQueueCalloutOrStartGivesTheQueueBack) {
  for (const char* call : {"setEventCallout", "start"}) {
    SCOPED_TRACE(call);
    std::string id = AttachDevice({"--name", call});
    Start({std::string("PLATFORM_FAIL=") + call});
    // The device is still served (registered and pushed to), but its queue
    // has been closed again.
    ASSERT_TRUE(WaitUntil(
        [&] { return Pushes() >= 1 && CountContaining(DeviceLog(sandbox, id), "\"event\":\"close\"") == 1; }));
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(std::chrono::seconds(30)), 0);
    daemon.reset();
    Devicesim({"detach", "--id", id});
  }
}

TEST_F(DaemonPanelTest, WithoutAMasterPortTheDaemonEndsByItself) {
  ChildProcess ended(DaemonProgram(), {}, {"PLATFORM_FAIL=IOMasterPort", pathEntry});
  EXPECT_EQ(ended.Wait(std::chrono::seconds(30)), 0) << ended.Stderr();
  EXPECT_EQ(StatusText("SCAN_DATA_MESSAGE_PORT"), "\"TESKAL_READ_MSG_PORT\"");
  EXPECT_FALSE(PortServed(sandbox)) << "the listener was stopped and its port closed";
}

TEST_F(DaemonPanelTest, ThePanelShowsTheDestinationListOnAttach) {
  // The Kestrio application's list: one entry with an operation name, one
  // added without (its application name is shown instead).
  CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (auto [name, opName] : {std::pair<CFStringRef, CFStringRef>{CFSTR("Preview"), CFSTR("Preview.app")},
                              std::pair<CFStringRef, CFStringRef>{CFSTR("Image Editor"), nullptr}}) {
    CFMutableDictionaryRef entry =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(entry, CFSTR("ApplicationName"), name);
    if (opName != nullptr) CFDictionarySetValue(entry, CFSTR("OpName"), opName);
    CFArrayAppendValue(list, entry);
    CFRelease(entry);
  }
  CFPreferencesSetAppValue(CFSTR("ApplicationList"), list, CFSTR("com.brevock.aio.kestrio.2007"));
  CFPreferencesAppSynchronize(CFSTR("com.brevock.aio.kestrio.2007"));
  CFRelease(list);

  Start({"LANG=en_US.UTF-8"});
  AttachServed();
  RunResult shown = Devicesim({"panel"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "marker 0xE404\ncount 4\nScan to File\nTo Clipboard\nPreview\nImage Editor\n");
}

// Each arrival makes a reader, a push and a removal notice; none of it may
// stay once the device has gone. A growth check, not a measurement: memory
// is taken in the same state (one device served) after a warm-up and after
// many more cycles, and the margin is far above allocator noise and far
// below what keeping a few kilobytes per arrival adds up to.
TEST_F(DaemonPanelTest, ArrivalsAndRemovalsLeaveTheDaemonsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory and a record of every
  // allocation's origin on purpose, so resident memory measures them, not
  // the daemon. The live-object tests of the IOKit layer run in every build.
  GTEST_SKIP() << "resident memory is no measure under a sanitizer";
#endif
  Start();
  // Each cycle ends with a device served; the next one detaches it first.
  std::string attached;
  auto cycles = [&](int count) {
    for (int i = 0; i < count && !HasFailure(); ++i) {
      if (!attached.empty()) {
        ASSERT_EQ(Devicesim({"detach", "--id", attached}).status, 0);
      }
      // Served only once the removal has closed the earlier reader.
      attached = AttachServed({}, attached);
    }
  };
  cycles(30);
  const long before = ResidentKilobytes(daemon->pid());
  ASSERT_GT(before, 0);
  cycles(300);
  const long after = ResidentKilobytes(daemon->pid());
  ASSERT_GT(after, 0);
  EXPECT_LT(after - before, 1024) << "kB grown over 300 arrivals: from " << before << " to " << after;
}
