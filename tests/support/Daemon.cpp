/*
 * Runs the daemon as a child process against a sandbox and observes it from outside, through its
 * socket, its published status values and the log lines of the peer apps. Both start functions
 * wait for the same two signs, a served port and a published status key. The fixture installs a
 * peer before each test; at the end it stops the daemon first, then detaches the devices, then
 * stops the peers.
 */
#include "Daemon.h"

#include <CoreFoundation/CoreFoundation.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "DeviceSim.h"
#include "PeerApp.h"
#include "core/ScannerStatus.h"

namespace testing_support {

std::string DaemonProgram() { return BuiltProgram("buttonmonitor/buttonmonitor.app/Contents/MacOS/buttonmonitor"); }

bool PortServed(const Sandbox& sandbox) {
  // The probe sends nothing and closes its connection at once, so polling this in a wait leaves no
  // descriptors open.
  int fd = ConnectRaw(sandbox.runtime() + "/TESKAL_HID_MSG_PORT");
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::unique_ptr<ChildProcess> StartDaemon(const Sandbox& sandbox, const std::vector<std::string>& extraEnvironment) {
  auto daemon = std::make_unique<ChildProcess>(DaemonProgram(), std::vector<std::string>{}, extraEnvironment);
  // The port alone is not enough: a test may read status values straight away, so the wait also
  // asks for a published one.
  WaitUntil([&] { return PortServed(sandbox) && StatusText("SCAN_DATA_MESSAGE_PORT") != "(absent)"; });
  return daemon;
}

std::unique_ptr<ChildProcess> StartDaemonBoundByFileModes(const Sandbox& sandbox,
                                                          const std::vector<std::string>& extraEnvironment) {
  // setpriv (util-linux) takes the two powers out of the bounding set, and
  // then runs the daemon in its own place (same process id).
  auto daemon = std::make_unique<ChildProcess>(
      "/usr/bin/setpriv",
      std::vector<std::string>{"--bounding-set=-dac_override,-dac_read_search", "--", DaemonProgram()},
      extraEnvironment);
  WaitUntil([&] { return PortServed(sandbox) && StatusText("SCAN_DATA_MESSAGE_PORT") != "(absent)"; });
  return daemon;
}

std::string StatusText(const char* key) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFPropertyListRef value = ScannerStatus::CopyValue(name);
  CFRelease(name);
  std::string text = "(absent)";
  if (value == nullptr) return text;
  // The type decides the form: a true boolean gives true, the number 3 gives 3, and the string
  // true comes back in quotes, so a test can tell it from the boolean.
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
    text = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
  } else if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    long number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberLongType, &number);
    text = std::to_string(number);
  } else if (CFGetTypeID(value) == CFStringGetTypeID()) {
    char buffer[256] = "";
    CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8);
    text = "\"" + std::string(buffer) + "\"";
  } else {
    text = "(other)";
  }
  CFRelease(value);
  return text;
}

RunResult NetEvent(std::vector<std::string> arguments, bool wait) {
  // The option goes ahead of the caller's arguments.
  if (wait) arguments.insert(arguments.begin(), "--reply");
  return Run(BuiltProgram("tools/netevent/netevent"), arguments);
}

void DaemonTest::SetUp() { InstallPeerApp(sandbox, kKestrioBundle, "LA07"); }

void DaemonTest::TearDown() {
  // A test that has already reset the daemon skips the exit check.
  if (daemon) {
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(std::chrono::seconds(60)), 0) << daemon->Stderr();
  }
  DetachAllDevices();
  StopPeerApps(sandbox);
}

void DaemonTest::StartKestrioRunning() {
  kestrio = std::make_unique<ChildProcess>(
      sandbox.HostPath(std::string(kKestrioBundle) + "/Contents/MacOS/Brevock Kestrio"), std::vector<std::string>{});
  // A failed assertion leaves only this helper; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(WaitUntil([&] { return !PeerAppLines(sandbox, "LA07", {"\"kind\":\"registered\""}).empty(); }));
}

std::vector<std::string> DaemonTest::Events(const char* creator, std::vector<std::string> fragments) const {
  fragments.insert(fragments.begin(), "\"kind\":\"event\"");
  return PeerAppLines(sandbox, creator, fragments);
}

}  // namespace testing_support
