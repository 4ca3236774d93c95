// The scan receiver as a real process with the real SANE library (its `test`
// backend only): launched by the daemon for a panel press, reached again by
// the next one, a network request handed to a destination application, every
// fault with nothing left behind, and the destinations command.
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Daemon.h"
#include "DeviceSim.h"
#include "PeerApp.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScanReceiver.h"
#include "ScannerLib.h"
#include "destinations/KestrioPrefs.h"

using namespace testing_support;

namespace {

constexpr OSType kKestrio = 0x4C413037;    // 'LA07'
constexpr AEEventID kColour = 0x7A343131;  // 'z411'
constexpr AEEventID kGrey = 0x7A343132;    // 'z412'

// Sends a scan request as the daemon builds it; -1 leaves a parameter out.
OSErr SendScanRequest(AEEventID eventID, SInt32 direct, SInt32 rsln, const std::string& address = "") {
  AEAddressDesc target{typeNull, nullptr};
  OSType creator = kKestrio;
  AECreateDesc(typeApplSignature, &creator, sizeof creator, &target);
  AppleEvent event{typeNull, nullptr};
  AECreateAppleEvent(0x424D6F6E, eventID, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
  if (direct != -1) AEPutParamPtr(&event, keyDirectObject, typeSInt32, &direct, sizeof direct);
  if (rsln != -1) AEPutParamPtr(&event, 0x72736C6E, typeSInt32, &rsln, sizeof rsln);
  Boolean network = address.empty() ? 0 : 1;
  AEPutParamPtr(&event, 0x4E745363, network ? typeTrue : typeFalse, &network, 1);
  std::vector<UniChar> units(address.begin(), address.end());
  AEPutParamPtr(&event, 0x726D6970, typeUnicodeText, units.data(), static_cast<Size>(units.size() * 2));
  OSErr err = AESend(&event, nullptr, kAENoReply | kAECanInteract | kAECanSwitchLayer, kAENormalPriority,
                     kAEDefaultTimeout, nullptr, nullptr);
  AEDisposeDesc(&event);
  AEDisposeDesc(&target);
  return err;
}

// A destination application that writes down the arguments it was started
// with, one a line, into out (complete once it is there).
void InstallRecorder(const Sandbox& sandbox, const std::string& platformPath, const std::string& out) {
  WriteFile(sandbox.HostPath(platformPath),
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                out + "'\n",
            0755);
}

class ScanReceiverTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    InstallScanReceiver(sandbox);
    scans = sandbox.base() + "/Scans";
    SetReceiverString("ScanFolder", scans);
  }
  void TearDown() override {
    StopReceivers(receiverEnvironment);
    DaemonTest::TearDown();
  }

  // Starts the receiver by hand and waits until it takes events.
  std::unique_ptr<ChildProcess> StartReceiver(const std::string& wrapper = "", std::vector<std::string> arguments = {}) {
    size_t ready = ReceiverEvents(receiverEnvironment, {"\"kind\":\"ready\""}).size();
    std::string program = InstalledReceiverProgram(sandbox);
    if (!wrapper.empty()) arguments.push_back(program);
    auto receiver = std::make_unique<ChildProcess>(wrapper.empty() ? program : wrapper, arguments);
    EXPECT_FALSE(WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"ready\""}, ready + 1).empty())
        << receiver->Stderr();
    return receiver;
  }

  // The outcome of the n-th request (from 1) of a receiver (any, when pid is 0).
  std::string Outcome(int request, pid_t pid = 0) {
    std::string number = (pid != 0 ? "\"pid\":" + std::to_string(pid) + "," : std::string()) + "\"request\":" +
                         std::to_string(request) + ",";
    std::string line;
    WaitUntil(
        [&] {
          for (const char* kind : {"saved", "failed", "cancelled", "opened", "clipboard", "refused"}) {
            std::vector<std::string> lines =
                ReceiverEvents(receiverEnvironment, {"\"kind\":\"" + std::string(kind) + "\"", number});
            if (!lines.empty()) {
              line = lines.back();
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    return line;
  }

  // No temporary or partial file anywhere the receiver writes.
  void ExpectNoLeftovers() {
    for (const std::string& folder : {scans, sandbox.home() + "/.cache/scanreceiver/clipboard"}) {
      for (const std::string& name : FolderEntries(folder)) {
        EXPECT_FALSE(name.starts_with(".scanreceiver-")) << folder << "/" << name;
      }
    }
  }

  ScanReceiverEnvironment receiverEnvironment{sandbox};
  std::string scans;
};

}  // namespace

TEST_F(ScanReceiverTest, PanelPressLaunchesTheReceiverWhichSavesThePageAndTakesTheNextPress) {
  daemon = StartDaemon(sandbox);
  std::string id = AttachDevice();
  ASSERT_TRUE(WaitUntil([&] { return !PeerAppLines(sandbox, "none", {}).empty() || DeviceLog(sandbox, id).size() > 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : DeviceLog(sandbox, id)) {
      if (line.find("\"event\":\"open\"") != std::string::npos) return true;
    }
    return false;
  })) << daemon->Stderr();
  ASSERT_TRUE(ReceiverEvents(receiverEnvironment, {"\"kind\":\"ready\""}).empty());

  // Kind 1 is a colour scan; 'rsln' 2 is 150 dpi in the default table.
  ASSERT_EQ(Devicesim({"press", "--kind", "1", "--rsln", "2", "--id", id}).status, 0);
  std::string saved = Outcome(1);
  ASSERT_NE(saved.find("\"kind\":\"saved\""), std::string::npos) << saved << daemon->Stderr();
  std::string path = JsonField(saved, "path");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), scans);
  DecodedImage image = DecodePng(path);
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, PixelsFor(80, 150));
  EXPECT_EQ(image.height, PixelsFor(100, 150));
  EXPECT_EQ(image.channels, 3);
  EXPECT_EQ(image.depth, 8);
  std::vector<std::string> ready = ReceiverEvents(receiverEnvironment, {"\"kind\":\"ready\""});
  ASSERT_EQ(ready.size(), 1u) << "the press launched the receiver";

  // The second press (kind 2: grey, 'rsln' 1: 75 dpi) reaches the running receiver.
  ASSERT_EQ(Devicesim({"press", "--kind", "2", "--rsln", "1", "--id", id}).status, 0);
  saved = Outcome(2);
  ASSERT_NE(saved.find("\"kind\":\"saved\""), std::string::npos) << saved;
  EXPECT_EQ(JsonField(saved, "pid"), JsonField(ready.front(), "pid"));
  image = DecodePng(JsonField(saved, "path"));
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, PixelsFor(80, 75));
  EXPECT_EQ(image.height, PixelsFor(100, 75));
  EXPECT_EQ(image.channels, 1);
  EXPECT_EQ(ReceiverEvents(receiverEnvironment, {"\"kind\":\"ready\""}).size(), 1u);
  EXPECT_EQ(FolderEntries(scans).size(), 2u);
  ExpectNoLeftovers();
}

TEST_F(ScanReceiverTest, NetworkRequestHandsTheSavedScanToTheChosenApplication) {
  // The recorder is the list's only entry: panel destination 2.
  std::string out = sandbox.base() + "/opened";
  InstallRecorder(sandbox, "/Applications/Recorder", out);
  RunResult added = testing_support::Run(InstalledReceiverProgram(sandbox), {"destinations", "add", "/Applications/Recorder"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The address names the second test device; nothing is ever opened at it.
  SetReceiverStrings("NetworkDevices", {{"127.0.0.2", "test:1"}});
  daemon = StartDaemon(sandbox);

  ASSERT_EQ(NetEvent({"scan", "--kind", "1", "--direct", "2", "--rsln", "3", "--from", "127.0.0.2"}).status, 0);
  std::string opened = Outcome(1);
  ASSERT_NE(opened.find("\"kind\":\"opened\""), std::string::npos) << opened << daemon->Stderr();
  EXPECT_NE(ReceiverEvents(receiverEnvironment, {"\"kind\":\"started\"", "\"device\":\"test:1\""}).size(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return FileExists(out); }));
  std::string path = JsonField(opened, "path");
  EXPECT_EQ(ReadFile(out), path + "\n");
  DecodedImage image = DecodePng(path);
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, PixelsFor(80, 300));
  EXPECT_EQ(image.height, PixelsFor(100, 300));
}

TEST_F(ScanReceiverTest, EveryFaultIsToldLeavesNothingBehindAndTheReceiverServesOn) {
  SetReceiverStrings("NetworkDevices", {{"127.0.0.3", "test:0"}});
  std::string blocker = sandbox.base() + "/not-a-folder";
  WriteFile(blocker, "a file where the scan folder would go");
  WriteFile(sandbox.HostPath("/Applications/Broken"), "#!/bin/sh\n", 0755);
  struct Case {
    const char* what;
    SaneTestSetup sane;
    std::function<void()> arrange;  // settings for this case, undone by the next case's reset
    SInt32 direct;
    std::string address;
    const char* kind;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no scanner", {.devices = 0}, [] {}, 0, "", "failed", "no scanner found"},
      {"a configured device that is not there", {}, [] { SetReceiverString("Device", "test:7"); }, 0, "", "failed",
       "is not available"},
      {"a busy device", {.readStatus = "SANE_STATUS_DEVICE_BUSY"}, [] {}, 0, "", "failed", "is busy"},
      {"a device that stops answering", {.readStatus = "SANE_STATUS_IO_ERROR"}, [] {}, 0, "", "failed",
       "stopped answering"},
      {"a scan cancelled at the scanner", {.readStatus = "SANE_STATUS_CANCELLED"}, [] {}, 0, "", "cancelled",
       "cancelled"},
      {"a network address no device is known at", {}, [] {}, 0, "127.0.0.9", "failed", "no scanner is known at 127.0.0.9"},
      {"a scan folder that cannot be made", {}, [&] { SetReceiverString("ScanFolder", blocker + "/Scans"); }, 0, "",
       "failed", "part of its path is a file"},
      {"a destination past the list", {}, [] {}, 9, "", "failed", "asked for destination 9"},
      {"an application that cannot be started", {},
       [&] {
         ASSERT_EQ(testing_support::Run(InstalledReceiverProgram(sandbox), {"destinations", "add", "/Applications/Broken"}).status, 0);
         // The program listed is no longer one.
         chmod(sandbox.HostPath("/Applications/Broken").c_str(), 0644);
       },
       2, "", "failed", "cannot be run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SANE reads its configuration when it starts: a receiver of its own for
    // each case.
    receiverEnvironment.Reconfigure(c.sane);
    SetReceiverSetting("Device", nullptr);
    SetReceiverString("ScanFolder", scans);
    c.arrange();
    std::unique_ptr<ChildProcess> receiver = StartReceiver();
    ASSERT_EQ(SendScanRequest(kColour, c.direct, 1, c.address), noErr);
    std::string outcome = Outcome(1, receiver->pid());
    EXPECT_EQ(JsonField(outcome, "kind"), c.kind) << outcome << receiver->Stderr();
    EXPECT_NE(JsonField(outcome, "reason").find(c.reason), std::string::npos) << outcome;
    ExpectNoLeftovers();

    // The receiver serves on: with the fault gone, the next request is scanned.
    receiverEnvironment.Reconfigure({});
    SetReceiverSetting("Device", nullptr);
    SetReceiverString("ScanFolder", scans);
    size_t files = FolderEntries(scans).size();
    ASSERT_EQ(SendScanRequest(kGrey, 0, 1), noErr);
    outcome = Outcome(2, receiver->pid());
    EXPECT_EQ(JsonField(outcome, "kind"), "saved") << outcome;
    EXPECT_EQ(FolderEntries(scans).size(), files + 1);
    receiver->Signal(SIGTERM);
    EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
  }
}

TEST_F(ScanReceiverTest, RequestsDuringAScanWaitInOrderAndThoseBeyondTheBoundAreRefused) {
  // Each piece of data takes a while, so the first scan is still running
  // while the others arrive.
  receiverEnvironment.Reconfigure({.readDelayMicroseconds = 20000});
  SetReceiverNumber("QueueLimit", 2);
  auto receiver = StartReceiver();
  for (SInt32 rsln : {1, 2, 1, 2, 1}) ASSERT_EQ(SendScanRequest(kGrey, 0, rsln), noErr);

  // One scans, two wait, two are refused with a reason.
  for (int request : {4, 5}) {
    std::string refused = Outcome(request);
    EXPECT_EQ(JsonField(refused, "kind"), "refused") << refused;
    EXPECT_NE(JsonField(refused, "reason").find("busy"), std::string::npos);
  }
  std::vector<std::string> order;
  for (int request : {1, 2, 3}) {
    std::string saved = Outcome(request);
    ASSERT_EQ(JsonField(saved, "kind"), "saved") << saved;
    order.push_back(JsonField(saved, "width"));
  }
  // In the order they came: 75, 150, 75 dpi.
  EXPECT_EQ(order, (std::vector<std::string>{std::to_string(PixelsFor(80, 75)), std::to_string(PixelsFor(80, 150)),
                                             std::to_string(PixelsFor(80, 75))}));
  std::vector<std::string> saved = ReceiverEvents(receiverEnvironment, {"\"kind\":\"saved\""});
  ASSERT_EQ(saved.size(), 3u);
  for (size_t i = 1; i < saved.size(); ++i) {
    EXPECT_LT(std::stod(JsonField(saved[i - 1], "time")), std::stod(JsonField(saved[i], "time")));
  }
  ExpectNoLeftovers();
}

TEST_F(ScanReceiverTest, ACancelledScanLeavesNoFileAndTheNextOneIsScanned) {
  receiverEnvironment.Reconfigure({.readDelayMicroseconds = 50000});
  auto receiver = StartReceiver();
  ASSERT_EQ(SendScanRequest(kColour, 0, 3), noErr);
  ASSERT_FALSE(WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"first-line\""}).empty());
  RunResult cancel = testing_support::Run(InstalledReceiverProgram(sandbox), {"cancel"});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  std::string outcome = Outcome(1);
  EXPECT_EQ(JsonField(outcome, "kind"), "cancelled") << outcome;
  EXPECT_TRUE(FolderEntries(scans).empty());

  receiverEnvironment.Reconfigure({});
  ASSERT_EQ(SendScanRequest(kColour, 0, 1), noErr);
  EXPECT_EQ(JsonField(Outcome(2), "kind"), "saved");
  ExpectNoLeftovers();
}

TEST_F(ScanReceiverTest, AFullDiskLeavesNoPartialFile) {
  // A file-size limit makes every write past it fail as a full disk would.
  // The scan's PNG is far larger than the limit; the event record is not.
  auto receiver = StartReceiver("/usr/bin/prlimit", {"--fsize=60000"});
  ASSERT_EQ(SendScanRequest(kColour, 0, 4), noErr);
  std::string outcome = Outcome(1);
  EXPECT_EQ(JsonField(outcome, "kind"), "failed") << outcome;
  EXPECT_NE(JsonField(outcome, "reason").find("largest size"), std::string::npos) << outcome;
  EXPECT_TRUE(FolderEntries(scans).empty());
  // A small scan still fits, and is saved.
  ASSERT_EQ(SendScanRequest(kGrey, 0, 1), noErr);
  EXPECT_EQ(JsonField(Outcome(2), "kind"), "saved");
}

TEST_F(ScanReceiverTest, LauncherAndPostInstallEventsReachTheReceiver) {
  // A program the default destination list offers, when it is installed.
  WriteFile(sandbox.HostPath("/usr/bin/xdg-open"), "#!/bin/sh\n", 0755);
  std::string launcher = BuiltProgram("KestrioLauncher/KestrioLauncher");
  RunResult post = testing_support::Run(launcher, {"postinstallMode"});
  ASSERT_EQ(post.status, 0);
  std::string created = WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"post-install\""});
  EXPECT_NE(JsonField(created, "result").find("Image Viewer"), std::string::npos) << created;
  RunResult list = testing_support::Run(InstalledReceiverProgram(sandbox), {"destinations", "list"});
  EXPECT_NE(list.out.find(" 2  Image Viewer"), std::string::npos) << list.out;

  // Normal mode reaches the running receiver, which reports its state.
  ASSERT_EQ(testing_support::Run(launcher, {}).status, 0);
  std::string state = WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"state\""});
  EXPECT_NE(JsonField(state, "state").find("scans go to " + scans), std::string::npos) << state;
  EXPECT_EQ(JsonField(state, "pid"), JsonField(created, "pid"));

  // The post-install event launches a second copy (it is addressed to 'LA06'):
  // that copy hands the event to the running receiver and ends.
  ASSERT_EQ(testing_support::Run(launcher, {"postinstallMode"}).status, 0);
  std::string again = WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"post-install\""}, 2);
  EXPECT_EQ(JsonField(again, "pid"), JsonField(created, "pid"));
  EXPECT_NE(JsonField(again, "result").find("left as it is"), std::string::npos) << again;
  EXPECT_EQ(ReceiverEvents(receiverEnvironment, {"\"kind\":\"ready\""}).size(), 1u);
}

TEST_F(ScanReceiverTest, DestinationsCommandEditsTheListThePanelShows) {
  for (const char* program : {"/Applications/Viewer", "/Applications/Editor", "/Applications/Archive"}) {
    WriteFile(sandbox.HostPath(program), "#!/bin/sh\n", 0755);
  }
  WriteFile(sandbox.HostPath("/Applications/Paint.app/Contents/Info.plist"),
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Paint</string>"
            "<key>CFBundleName</key><string>Paint Pro</string><key>CFBundleSignature</key><string>PNTP</string>"
            "</dict></plist>");
  WriteFile(sandbox.HostPath("/Applications/Paint.app/Contents/MacOS/Paint"), "#!/bin/sh\n", 0755);

  // Each command, its exit status, and the list read back as "name|panel name|signature" in stored order.
  struct Step {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> list;
  };
  const std::vector<Step> steps = {
      {{"add", "/Applications/Viewer"}, 0, {"Viewer|-|????"}},
      {{"add", "/Applications/Editor", "--name", "Zed Editor", "--panel-name", "Editor"}, 0,
       {"Viewer|-|????", "Zed Editor|Editor|????"}},
      // Sorted by name: "Paint Pro" goes between the two.
      {{"add", "/Applications/Paint.app"}, 0, {"Paint Pro|-|PNTP", "Viewer|-|????", "Zed Editor|Editor|????"}},
      {{"add", "/Applications/Viewer"}, 1, {"Paint Pro|-|PNTP", "Viewer|-|????", "Zed Editor|Editor|????"}},
      {{"add", "/Applications/Missing"}, 1, {"Paint Pro|-|PNTP", "Viewer|-|????", "Zed Editor|Editor|????"}},
      {{"rename", "3", "Photos"}, 0, {"Paint Pro|-|PNTP", "Viewer|Photos|????", "Zed Editor|Editor|????"}},
      {{"rename", "1", "Clip"}, 1, {"Paint Pro|-|PNTP", "Viewer|Photos|????", "Zed Editor|Editor|????"}},
      {{"remove", "2"}, 0, {"Viewer|Photos|????", "Zed Editor|Editor|????"}},
      {{"remove", "4"}, 1, {"Viewer|Photos|????", "Zed Editor|Editor|????"}},
      {{"remove", "x"}, 1, {"Viewer|Photos|????", "Zed Editor|Editor|????"}},
      {{"frobnicate"}, 2, {"Viewer|Photos|????", "Zed Editor|Editor|????"}},
  };
  for (const Step& step : steps) {
    std::vector<std::string> arguments = {"destinations"};
    arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
    RunResult result = testing_support::Run(InstalledReceiverProgram(sandbox), arguments);
    std::string command = step.arguments.front() + (step.arguments.size() > 1 ? " " + step.arguments[1] : "");
    EXPECT_EQ(result.status, step.status) << command << ": " << result.err;

    KestrioPrefs prefs(false, CFSTR("com.brevock.aio.kestrio.2007"));
    prefs.Synchronize();
    std::vector<std::string> list;
    for (CFIndex index = 0; index < prefs.GetApplicationCount(); ++index) {
      auto text = [](CFStringRef string) {
        char buffer[256] = "-";
        if (string != nullptr) CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8);
        return std::string(buffer);
      };
      CFStringRef signature = StringFromSignature(prefs.GetApplicationSignature(index));
      list.push_back(text(prefs.GetApplicationName(index)) + "|" + text(prefs.GetOpName(index)) + "|" +
                     text(signature));
      CFRelease(signature);
    }
    EXPECT_EQ(list, step.list) << command;
  }
  // The list as the panel numbers it.
  RunResult list = testing_support::Run(InstalledReceiverProgram(sandbox), {"destinations", "list"});
  EXPECT_NE(list.out.find(" 0  Scan to File"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" 2  Photos            Viewer  /Applications/Viewer"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" 3  Editor            Zed Editor  /Applications/Editor"), std::string::npos) << list.out;
}
