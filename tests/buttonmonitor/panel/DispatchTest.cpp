// The panel dispatch through the real queue source in the main run loop: what
// each kind leads to, the network-scanning flag, and Image Capture through
// System.framework and the shell.
#include <filesystem>
#include <memory>

#include "Environment.h"
#include "Panel.h"
#include "PanelTestSupport.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"
#include "panel/OpenImageCapture.h"

namespace panel_test {
namespace {

using testing_support::AttachDevice;
using testing_support::Devicesim;
using testing_support::LeakCheck;
using testing_support::RunLoopBriefly;
using testing_support::RunLoopUntil;

// Counts pushes by their trace in the library's log: one DeviceParameterSet call stands for one
// push of the destination list.
size_t DestinationPushes(const testing_support::Sandbox& sandbox) {
  size_t count = 0;
  for (const std::string& call : testing_support::ScannerLibCallNames(testing_support::ScannerLibLogPath(sandbox))) {
    if (call == "DeviceParameterSet") count++;
  }
  return count;
}

class DispatchTest : public PanelTest {
 protected:
  void SetUp() override {
    testing_support::InstallSystemFramework(sandbox);
    std::string bin = testing_support::InstallOpenStandIn(sandbox);
    const char* path = std::getenv("PATH");
    environment.Set("PATH", (bin + ":" + (path == nullptr ? "/usr/bin:/bin" : path)).c_str());
    AttachDevice();
    reader = std::make_unique<PanelButtonReader>(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
    ASSERT_EQ(reader->Start(), 0);
  }
  void TearDown() override {
    // The reader goes first, while the device, environment and sandbox it works with are still in
    // place.
    reader.reset();
    PanelTest::TearDown();
  }

  testing_support::ScopedEnvironment environment;
  std::unique_ptr<PanelButtonReader> reader;
};

TEST_F(DispatchTest, Kind7OpensImageCaptureThroughTheShell) {
  // 263 is 256 + 7, the kind under test. The 0 that follows ends the press.
  ASSERT_EQ(Devicesim({"set", "3=263", "3=0"}).status, 0);
  // Events arrive through a source in the main run loop, so nothing is dispatched until the test
  // runs that loop.
  ASSERT_TRUE(RunLoopUntil([&] { return !testing_support::ReadOpenLog(sandbox).empty(); }));
  EXPECT_EQ(testing_support::ReadOpenLog(sandbox), std::vector<std::string>{"open [/Applications/Image Capture.app]"});
  EXPECT_EQ(NetworkScanningOf(), 0);
}

TEST_F(DispatchTest, OnlyReleasesWriteTheFlagAndDoNothingElse) {
  ASSERT_EQ(Devicesim({"set", "3=0", "3=256"}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return NetworkScanningOf() == 0; }));
  // The flag alone would end the wait too early to notice an unwanted action; the extra turn gives
  // one time to show up in the log.
  RunLoopBriefly();
  EXPECT_TRUE(testing_support::ReadOpenLog(sandbox).empty());
}

TEST_F(DispatchTest, Kind8PushesTheDestinationListAgain) {
  // Installed after the reader has started, so the single push counted below can come only from
  // the press.
  testing_support::InstallScannerLib(sandbox);
  ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return DestinationPushes(sandbox) == 1; }));
  EXPECT_EQ(NetworkScanningOf(), 0);
}

TEST_F(DispatchTest, Kind8WithoutTheLibraryChangesOnlyTheFlag) {
  ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return NetworkScanningOf() == 0; }));
  EXPECT_EQ(DestinationPushes(sandbox), 0u);
}

TEST_F(DispatchTest, AScanElsewhereKeepsTheNetworkFlag) {
  testing_support::InstallScannerLib(sandbox);
  // With a scan in progress the dispatch must leave this flag alone. It is already 1, so the wait
  // watches for the push instead, which shows that the event was handled.
  ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
  ScannerStatus::SetValue(kStatusKeyIsCurrentlyScanning, kCFBooleanTrue);
  ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return DestinationPushes(sandbox) == 1; }));
  EXPECT_EQ(NetworkScanningOf(), 1);
}

TEST_F(DispatchTest, AFailedReadTakesNoAction) {
  // A reader without a queue: the drain fails, so the flag is not written.
  PanelButtonReader idle(kDeviceVendorID, kDeviceProductID, 8, 9, 3);
  // Called directly on a reader that was never started. The -1 means the flag is absent, unlike
  // the 0 that a handled event writes.
  idle.HandleQueueEvent();
  EXPECT_EQ(NetworkScanningOf(), -1);
}

TEST_F(DispatchTest, FrameworkLookupFailuresAreReportedAndGiveEverythingBack) {
  LeakCheck leaks;
  EXPECT_EQ(OpenFrameworkByName(CFSTR("System.framework"), nullptr), -1);
  // A non-null filler, so the null check below proves that a failed lookup overwrites the output.
  CFBundleRef bundle = reinterpret_cast<CFBundleRef>(1);
  EXPECT_EQ(OpenFrameworkByName(CFSTR("Missing.framework"), &bundle), coreFoundationUnknownErr);
  EXPECT_EQ(bundle, nullptr);
  ASSERT_EQ(OpenFrameworkByName(CFSTR("System.framework"), &bundle), 0);
  ASSERT_NE(bundle, nullptr);
  EXPECT_NE(CFBundleGetFunctionPointerForName(bundle, CFSTR("system")), nullptr);
  // A successful lookup hands over a loaded bundle, and the caller has to undo both parts: unload
  // the code, then release the reference.
  CFBundleUnloadExecutable(bundle);
  CFRelease(bundle);

  // Left until last because the lookups above need the framework. Without it OpenImageCapture
  // cannot reach the shell, so it returns the lookup error and the log stays empty.
  std::filesystem::remove_all(sandbox.HostPath("/System/Library/Frameworks/System.framework"));
  EXPECT_EQ(OpenImageCapture(), coreFoundationUnknownErr);
  EXPECT_TRUE(testing_support::ReadOpenLog(sandbox).empty());
  leaks.CheckNothingLeaked();
}

}  // namespace
}  // namespace panel_test
