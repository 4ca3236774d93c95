// What the daemon tells on standard error: nothing in normal work, and one
// line with the journal's priority prefix for each failure a user must know
// about (a port it cannot create, a scanner library it cannot load, a device
// it cannot open), never repeated while the failure lasts; and its version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Daemon.h"
#include "DeviceSim.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "core/ScannerStatus.h"

using namespace testing_support;

namespace {

std::vector<std::string> LinesContaining(const std::string& text, const std::string& fragment) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// What the daemon printed apart from its one debug print, the description of
// the "UNIQUE_NUMBER" value of each network message.
std::string WithoutUniqueNumbers(const std::string& text) {
  std::string rest;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, std::regex("<CFNumber>\\{value = -?[0-9]+, type = kCFNumberSInt8Type\\}"))) {
      rest += line + "\n";
    }
  }
  return rest;
}

class DaemonReportTest : public DaemonTest {
 protected:
  // A network scan start: the daemon opens the scanner library for it.
  void StartNetworkScan() { ASSERT_EQ(NetEvent({"control", "start", "--from", "10.0.0.7"}).status, 0); }
  // The daemon's lines about the installed scanner library.
  std::vector<std::string> LibraryLines() const {
    return LinesContaining(daemon->Stderr(), "cannot load the code of " + sandbox.HostPath(kScannerLibInstallPath));
  }
  std::string LibraryExecutable() const {
    return sandbox.HostPath(kScannerLibInstallPath) + "/Contents/MacOS/Z417-Z619ScannerLib";
  }
  // The daemon's process is still there.
  bool Running() { return !daemon->Wait(std::chrono::milliseconds(0)).has_value(); }
};

}  // namespace

TEST_F(DaemonReportTest, NormalWorkIsQuiet) {
  InstallScannerLib(sandbox);
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  const std::string id = AttachDevice();
  // Served: its reader has opened it.
  ASSERT_TRUE(WaitUntil([&] {
    return !LinesContaining(ReadFile(sandbox.runtime() + "/devices/" + id + ".log"), "\"event\":\"open\"").empty();
  }));
  ASSERT_EQ(Devicesim({"press", "--kind", "1"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events("LA07").size() == 1; })) << daemon->Stderr();
  StartNetworkScan();
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
  ASSERT_EQ(NetEvent({"control", "end", "--from", "10.0.0.7"}).status, 0);
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(WithoutUniqueNumbers(daemon->Stderr()), "") << daemon->Stderr();
  EXPECT_NE(daemon->Stderr(), "") << "the debug print of \"UNIQUE_NUMBER\" is gone";
  EXPECT_EQ(daemon->Stdout(), "");
  daemon.reset();
}

TEST_F(DaemonReportTest, APortThatCannotBeCreatedIsToldWithItsReason) {
  const std::string portPath = sandbox.runtime() + "/TESKAL_HID_MSG_PORT";
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string why;
  };
  const Case cases[] = {
      {"a call that fails", {"PLATFORM_FAIL=CFMessagePortCreateLocal"}, "made to fail by PLATFORM_FAIL"},
      {"a file in the way", {}, portPath + " is in the way and is not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.environment.empty()) {
      WriteFile(portPath, "not a socket\n", 0600);
      chmod(sandbox.runtime().c_str(), 0700);  // which writing the file opened
    }
    ScannerStatus::SetValue(kStatusKeyScanDataMessagePort, nullptr);
    ChildProcess running(DaemonProgram(), {}, c.environment);
    // Without its port the daemon goes on as before, and publishes its status.
    ASSERT_TRUE(WaitUntil([&] { return StatusText("SCAN_DATA_MESSAGE_PORT") != "(absent)"; })) << running.Stderr();
    EXPECT_EQ(running.Stderr(), "<3>cannot create the message port \"TESKAL_HID_MSG_PORT\": " + c.why + "\n");
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(std::chrono::seconds(30)), 0);
  }
}

TEST_F(DaemonReportTest, AScannerLibraryThatCannotBeLoadedIsToldOncePerStreak) {
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  // No library at all is the normal state without the maker's software.
  StartNetworkScan();
  StartNetworkScan();
  EXPECT_EQ(WithoutUniqueNumbers(daemon->Stderr()), "");

  InstallScannerLib(sandbox);
  const std::string code = ReadFile(LibraryExecutable());
  auto breakIt = [&] {
    std::filesystem::remove(LibraryExecutable());
    WriteFile(LibraryExecutable(), std::string(200, '#') + "\nthis is not a library\n", 0755);
  };
  breakIt();
  StartNetworkScan();
  EXPECT_EQ(StatusText("IsNetworkScanning"), "false");
  StartNetworkScan();
  ASSERT_EQ(LibraryLines().size(), 1u) << daemon->Stderr();
  EXPECT_EQ(LibraryLines()[0].rfind("<4>cannot load the code of " + sandbox.HostPath(kScannerLibInstallPath) + ": ", 0),
            0u);
  EXPECT_NE(LibraryLines()[0].find("invalid ELF header"), std::string::npos) << LibraryLines()[0];

  // Mended, it loads silently; broken again, it is told again.
  std::filesystem::remove(LibraryExecutable());
  WriteFile(LibraryExecutable(), code, 0755);
  StartNetworkScan();
  EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
  breakIt();
  StartNetworkScan();
  StartNetworkScan();
  EXPECT_EQ(LibraryLines().size(), 2u) << daemon->Stderr();
  EXPECT_TRUE(Running());
}

TEST_F(DaemonReportTest, ADeviceThatCannotBeOpenedIsToldOnceForItsAttachment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take away root's power over file modes";
  // A socket that its mode closes to the daemon, as a device node without
  // the udev rule is closed to an ordinary user.
  const std::string id = AttachDevice();
  const std::string socketPath = sandbox.runtime() + "/devices/" + id + ".sock";
  ASSERT_EQ(chmod(socketPath.c_str(), 0), 0);
  daemon = StartDaemonBoundByFileModes(sandbox);
  ASSERT_TRUE(PortServed(sandbox)) << daemon->Stderr();
  const std::string line = "<3>cannot open the device " + socketPath + ": Permission denied";
  ASSERT_TRUE(WaitUntil([&] { return !LinesContaining(daemon->Stderr(), "cannot open the device").empty(); }))
      << daemon->Stderr();
  // Other devices come and go meanwhile; the refusing one is not told again.
  Devicesim({"attach", "--name", "other"});
  Devicesim({"detach", "--id", "other"});
  ASSERT_EQ(NetEvent({"control", "end", "--from", "10.0.0.7"}).status, 0);
  EXPECT_EQ(LinesContaining(daemon->Stderr(), "cannot open the device"), std::vector<std::string>{line});
  EXPECT_TRUE(Running());
}

TEST_F(DaemonReportTest, VersionIsPrintedAndNothingStarts) {
  RunResult version = testing_support::Run(DaemonProgram(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("buttonmonitor [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
  EXPECT_EQ(version.err, "");
  EXPECT_FALSE(FileExists(sandbox.runtime() + "/TESKAL_HID_MSG_PORT"));
  EXPECT_EQ(StatusText("SCAN_DATA_MESSAGE_PORT"), "(absent)");

  // Any other argument is of no account, as ever.
  daemon = std::make_unique<ChildProcess>(DaemonProgram(), std::vector<std::string>{"--verbose", "x"});
  ASSERT_TRUE(WaitUntil([&] { return PortServed(sandbox); })) << daemon->Stderr();
}
