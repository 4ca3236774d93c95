// The daemon as a real process while the world around it fails: the Kestrio
// application dies while events arrive, the scanner library disappears or
// breaks, the device goes away in the middle of a drain, and the daemon
// itself is stopped or killed at random moments of load.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "DeviceSim.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScannerLib.h"
#include "Seed.h"
#include "core/ScannerStatus.h"

using namespace testing_support;

namespace {

std::string NeteventProgram() { return BuiltProgram("tools/netevent/netevent"); }

// A pause of a random length: the moment at which a fault strikes, not a
// wait for anything.
void PauseRandomly(std::mt19937& random, int maxMilliseconds) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, maxMilliseconds)(random)));
}

class DaemonFaultTest : public DaemonTest {
 protected:
  // Kestrio's events that contain every fragment.
  std::vector<std::string> Events(std::vector<std::string> fragments = {}) const {
    return DaemonTest::Events("LA07", std::move(fragments));
  }

  size_t Pushes() const {
    size_t count = 0;
    for (const std::string& name : ScannerLibCallNames(ScannerLibLogPath(sandbox)))
      count += name == "DeviceParameterSet";
    return count;
  }

  // The daemon is still there and still serves its port.
  void ExpectDaemonAlive() {
    ASSERT_TRUE(daemon);
    EXPECT_FALSE(daemon->Wait(std::chrono::milliseconds(0)).has_value()) << daemon->Stderr();
    EXPECT_TRUE(PortServed(sandbox));
  }

  // Every preference file reads back without being found damaged: reading a
  // domain moves a file that does not parse aside, so each one is read (in
  // a separate process, as another program would) and then none may have
  // been moved. Temporary files of an interrupted write are allowed only
  // when the writer was killed.
  void ExpectEveryPreferenceFileParses(bool writerWasKilled) {
    const std::string folder = sandbox.home() + "/Library/Preferences";
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    for (const std::string& path : files) {
      const std::string name = std::filesystem::path(path).filename().string();
      if (name.find(".tmp-") != std::string::npos) {
        EXPECT_TRUE(writerWasKilled) << "a finished writer left " << path;
        continue;
      }
      if (!name.ends_with(".plist")) continue;
      const bool byHost = std::filesystem::path(path).parent_path().filename() == "ByHost";
      std::string domain = name.substr(0, name.size() - 6);
      if (byHost) domain = domain.substr(0, domain.rfind('.'));
      std::vector<std::string> arguments{"read", domain};
      if (byHost) arguments.insert(arguments.begin(), "-currentHost");
      RunResult read = testing_support::Run(BuiltProgram("tools/defaults/defaults"), arguments);
      EXPECT_EQ(read.status, 0) << path << ": " << read.err;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
      EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
          << "a damaged preference file: " << entry.path();
    }
  }

  std::mt19937 random{testing_support::TestSeed()};
};

}  // namespace

TEST_F(DaemonFaultTest, KestrioKilledWhileEventsArriveIsLaunchedAgain) {
  StartKestrioRunning();
  const pid_t first = kestrio->pid();
  daemon = StartDaemon(sandbox);
  ChildProcess burst(NeteventProgram(),
                     {"--count", "150", "scan", "--kind", "1", "--direct", "1", "--rsln", "1", "--from", "10.0.0.7"});
  ASSERT_TRUE(WaitUntil([&] { return Events().size() >= 10; }, std::chrono::seconds(60)));
  kestrio->Signal(SIGKILL);
  kestrio->Wait();
  EXPECT_EQ(burst.Wait(std::chrono::seconds(120)), 0) << burst.Stderr();
  ExpectDaemonAlive();

  // Whatever became of the burst's tail, a later request is delivered, by a
  // Kestrio launched again for it or for an earlier one.
  ASSERT_EQ(NetEvent({"scan", "--kind", "2", "--direct", "99", "--rsln", "1", "--from", "10.0.0.7"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events({"\"value\":99"}).size() == 1; }, std::chrono::seconds(60)))
      << ReadFile(sandbox.runtime() + "/peerapp-LA07.log");
  const std::string last = Events({"\"value\":99"}).front();
  EXPECT_EQ(last.find("\"pid\":" + std::to_string(first) + ","), std::string::npos) << last;
  EXPECT_FALSE(Events({"\"launch\":true"}).empty()) << "Kestrio was never launched again";
  ExpectDaemonAlive();
}

TEST_F(DaemonFaultTest, ScannerLibraryRemovedOrBrokenWhileTheDaemonRuns) {
  InstallScannerLib(sandbox);
  const std::string installed = sandbox.HostPath(kScannerLibInstallPath);
  std::string executable;
  for (const auto& entry : std::filesystem::directory_iterator(installed + "/Contents/MacOS")) {
    executable = entry.path().string();
  }
  ASSERT_FALSE(executable.empty());
  const std::string code = ReadFile(executable);

  struct Case {
    const char* what;
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"library removed", [&] { std::filesystem::remove_all(installed); }},
      {"code replaced by text",
       [&] {
         std::filesystem::remove(executable);
         WriteFile(executable, "this is not a library\n", 0755);
       }},
      // Cut short after its headers, as an interrupted copy leaves it: its
      // code would map, and touching the missing pages would kill the daemon.
      {"code cut short in place", [&] { WriteFile(executable, code.substr(0, 4096), 0755); }},
      {"code missing", [&] { std::filesystem::remove(executable); }},
      {"Info.plist names no code",
       [&] {
         WriteFile(installed + "/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleExecutable</key><string>Gone</string></dict></plist>\n");
       }},
  };

  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  const std::string id = AttachDevice();
  ASSERT_TRUE(WaitUntil([&] { return Pushes() == 1; })) << daemon->Stderr();
  size_t pushes = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    // A network start cannot open the library: the status is reset.
    ASSERT_EQ(NetEvent({"control", "start", "--from", "10.0.0.7"}).status, 0);
    EXPECT_EQ(StatusText("IsNetworkScanning"), "false");
    EXPECT_EQ(StatusText("RemoteIPAddress"), "\"\"");
    ASSERT_EQ(NetEvent({"control", "end", "--from", "10.0.0.7"}).status, 0);
    // A panel push finds nothing to call either. The press's handler marks
    // its drain before it tries to push, so a second drain, which the main
    // thread takes only after the first handler has ended, shows that the
    // push was tried.
    for (const std::vector<std::string>& drain :
         {std::vector<std::string>{"press", "--kind", "8"}, std::vector<std::string>{"set", "6=1", "3=0"}}) {
      ScannerStatus::SetValue(kStatusKeyIsNetworkScanning, kCFBooleanTrue);
      ASSERT_EQ(Devicesim(drain).status, 0);
      ASSERT_TRUE(WaitUntil([&] { return StatusText("IsNetworkScanning") == "false"; }));
    }
    EXPECT_EQ(Pushes(), pushes);
    ExpectDaemonAlive();

    // Put back, the library is loaded afresh for the next use on either thread.
    InstallScannerLib(sandbox);
    ASSERT_EQ(NetEvent({"control", "start", "--from", "10.0.0.7"}).status, 0);
    EXPECT_EQ(StatusText("IsNetworkScanning"), "true");
    EXPECT_EQ(Pushes(), ++pushes);
    ASSERT_EQ(Devicesim({"press", "--kind", "8"}).status, 0);
    ++pushes;
    ASSERT_TRUE(WaitUntil([&] { return Pushes() == pushes; })) << daemon->Stderr();
  }
  // The panel still sees the list that was pushed last.
  EXPECT_EQ(Devicesim({"panel", "--id", id}).status, 0);
}

TEST_F(DaemonFaultTest, DeviceDetachedInTheMiddleOfADrain) {
  InstallScannerLib(sandbox);
  StartKestrioRunning();
  daemon = StartDaemon(sandbox);
  // Many presses queued at once, and the device pulled out while the daemon
  // drains them (or just before, or just after).
  std::vector<std::string> presses{"set"};
  for (int i = 0; i < 60; ++i) {
    presses.push_back("3=" + std::to_string(1 + i % 5));
    presses.push_back("3=0");
  }
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t pushes = Pushes();
    std::string id = AttachDevice({"--name", "pulled" + std::to_string(round)});
    ASSERT_TRUE(WaitUntil([&] { return Pushes() > pushes; })) << daemon->Stderr();
    std::vector<std::string> arguments = presses;
    arguments.insert(arguments.end(), {"--id", id});
    ChildProcess pressing(DevicesimProgram(), arguments);
    PauseRandomly(random, 30);
    ChildProcess pulling(DevicesimProgram(), {"detach", "--id", id});
    pressing.Wait(std::chrono::seconds(30));
    EXPECT_EQ(pulling.Wait(std::chrono::seconds(30)), 0) << pulling.Stderr();
    ExpectDaemonAlive();
  }
  // Afterwards a new device is served and its presses arrive.
  const size_t before = Events().size();
  size_t pushes = Pushes();
  std::string id = AttachDevice({"--name", "fresh"});
  ASSERT_TRUE(WaitUntil([&] { return Pushes() > pushes; })) << daemon->Stderr();
  ASSERT_EQ(Devicesim({"press", "--kind", "2", "--direct", "42", "--id", id}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return Events({"\"value\":42"}).size() == 1; }, std::chrono::seconds(30)));
  EXPECT_GT(Events().size(), before);
}

TEST_F(DaemonFaultTest, SigtermAtRandomMomentsOfLoadEndsCleanly) {
  InstallScannerLib(sandbox);
  StartKestrioRunning();
  AttachDevice();
  std::vector<std::string> presses{"set"};
  for (int i = 0; i < 20; ++i) presses.insert(presses.end(), {"3=1", "3=0", "3=8", "3=0"});
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess running(DaemonProgram(), {});
    // Its signal handlers are in place before it serves its port.
    ASSERT_TRUE(WaitUntil([&] { return PortServed(sandbox); }, std::chrono::seconds(30))) << running.Stderr();
    ChildProcess scans(NeteventProgram(),
                       {"--count", "300", "scan", "--kind", "1", "--direct", "1", "--rsln", "1", "--from", "10.0.0.9"});
    ChildProcess controls(NeteventProgram(), {"--count", "40", "control", "start", "--from", "10.0.0.9"});
    ChildProcess pressing(DevicesimProgram(), presses);
    PauseRandomly(random, round % 2 == 0 ? 20 : 250);
    running.Signal(SIGTERM);
    ASSERT_EQ(running.Wait(std::chrono::seconds(60)), 0) << running.Stderr();
    // The listener gave its port back on the way out. That its thread was
    // joined shows in the sanitizer builds: ThreadSanitizer reports a thread
    // left unjoined at exit, and any report fails the test (see Sandbox).
    EXPECT_FALSE(FileExists(sandbox.runtime() + "/TESKAL_HID_MSG_PORT"));
    pressing.Wait(std::chrono::seconds(30));
    scans.Wait(std::chrono::seconds(30));
    controls.Wait(std::chrono::seconds(30));
    ExpectEveryPreferenceFileParses(false);
    sandbox.CheckNoSanitizerReports();
  }
}

TEST_F(DaemonFaultTest, SigkillWhileWritingPreferencesLeavesOldOrNewValues) {
  InstallScannerLib(sandbox);
  StartKestrioRunning();
  CFPreferencesSetAppValue(CFSTR("Marker"), CFSTR("kept"), CFSTR("com.brevock.aio.kestrio.2007"));
  ScannerStatus::SetValue(CFSTR("Marker"), CFSTR("kept"));
  int tornWrites = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The old values: the last address written, and no application list.
    const std::string oldAddress = "10.0.1." + std::to_string(round);
    const std::string newAddress = "10.0.1." + std::to_string(round + 1);
    CFStringRef address = CFStringCreateWithCString(nullptr, oldAddress.c_str(), kCFStringEncodingUTF8);
    ScannerStatus::SetValue(kStatusKeyRemoteIPAddress, address);
    CFRelease(address);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &round);
    ScannerStatus::SetValue(kStatusKeyUniqueNumber, number);
    CFRelease(number);
    CFPreferencesSetAppValue(CFSTR("ApplicationList"), nullptr, CFSTR("com.brevock.aio.kestrio.2007"));
    ASSERT_TRUE(CFPreferencesAppSynchronize(CFSTR("com.brevock.aio.kestrio.2007")));

    auto killed = StartDaemon(sandbox);
    ChildProcess scans(NeteventProgram(),
                       {"--count", "400", "scan", "--kind", "1", "--direct", "1", "--rsln", "1", "--from", newAddress});
    ChildProcess controls(NeteventProgram(), {"--count", "60", "control", "start", "--from", newAddress});
    PauseRandomly(random, 80);
    killed->Signal(SIGKILL);
    killed->Wait();
    scans.Wait(std::chrono::seconds(30));
    controls.Wait(std::chrono::seconds(30));

    // Each value is the one before or the one after, and the key that only
    // the test writes survives in both domains.
    const std::string unique = StatusText("UNIQUE_NUMBER");
    EXPECT_TRUE(unique == std::to_string(round) || unique == std::to_string(round + 1)) << unique;
    const std::string remote = StatusText("RemoteIPAddress");
    EXPECT_TRUE(remote == "\"" + oldAddress + "\"" || remote == "\"" + newAddress + "\"") << remote;
    EXPECT_EQ(StatusText("Marker"), "\"kept\"");
    ASSERT_TRUE(CFPreferencesAppSynchronize(CFSTR("com.brevock.aio.kestrio.2007")));
    CFPropertyListRef marker = CFPreferencesCopyAppValue(CFSTR("Marker"), CFSTR("com.brevock.aio.kestrio.2007"));
    EXPECT_TRUE(marker != nullptr && CFEqual(marker, CFSTR("kept")));
    if (marker != nullptr) CFRelease(marker);
    CFPropertyListRef list = CFPreferencesCopyAppValue(CFSTR("ApplicationList"), CFSTR("com.brevock.aio.kestrio.2007"));
    if (list != nullptr) {
      EXPECT_EQ(CFGetTypeID(list), CFArrayGetTypeID());
      if (CFGetTypeID(list) == CFArrayGetTypeID()) {
        EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(list)), 0);
      }
      CFRelease(list);
    }
    ExpectEveryPreferenceFileParses(true);
    // A temporary file left by the killed writer is not part of its domain
    // (the checks above read the real values); count them to show the kill
    // did land in the middle of writes.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(sandbox.home() + "/Library/Preferences", error)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
        ++tornWrites;
        std::filesystem::remove(entry.path(), error);
      }
    }
  }
  std::printf("rounds whose kill interrupted a preference write: %d of 20\n", tornWrites);
}
