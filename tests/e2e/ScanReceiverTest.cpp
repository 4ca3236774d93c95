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
#include "ScanReceiverFixture.h"
#include "ScannerLib.h"
#include "destinations/KestrioPrefs.h"

using namespace testing_support;

using ScanReceiverTest = ScanReceiverFixture;

TEST_F(ScanReceiverTest, PanelPressLaunchesTheReceiverWhichSavesThePageAndTakesTheNextPress) {
  daemon = StartDaemon(sandbox);
  std::string id = AttachDevice();
  ASSERT_TRUE(
      WaitUntil([&] { return !PeerAppLines(sandbox, "none", {}).empty() || DeviceLog(sandbox, id).size() > 1; }));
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

// Two presses while the receiver that the first one launched is still
// starting: the second waits for it, after the first, and no second receiver
// starts.
TEST_F(ScanReceiverTest, TwoPressesBeforeTheReceiverRegistersStartOneReceiverAndAreScannedInOrder) {
  // The bundle's executable waits for the test's word before it becomes the
  // receiver (same process), and writes down every start.
  std::string gate = sandbox.base() + "/go";
  std::string starts = sandbox.base() + "/starts";
  std::string program = InstalledReceiverProgram(sandbox);
  std::filesystem::rename(program, program + " (real)");
  WriteFile(program,
            "#!/bin/sh\n"
            "echo $$ >> '" +
                starts +
                "'\n"
                "while [ ! -e '" +
                gate +
                "' ]; do\n"
                "  [ -d '" +
                sandbox.base() +
                "' ] || exit 1\n"  // the test is over
                "  sleep 0.02\n"
                "done\n"
                "exec \"$0 (real)\" \"$@\"\n",
            0755);
  daemon = StartDaemon(sandbox);
  std::string id = AttachServedDevice();

  ASSERT_EQ(Devicesim({"press", "--kind", "1", "--rsln", "1", "--id", id}).status, 0);
  ASSERT_EQ(Devicesim({"press", "--kind", "2", "--rsln", "2", "--id", id}).status, 0);
  // The second request waits for the launched receiver, in the process table.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t waiting = 0;
        for (const std::string& queue : FolderEntries(sandbox.runtime() + "/processes")) {
          if (!queue.ends_with(".queue")) continue;
          for (const std::string& name : FolderEntries(sandbox.runtime() + "/processes/" + queue)) {
            waiting += name.ends_with(".event") ? 1 : 0;
          }
        }
        return waiting == 1;
      },
      std::chrono::seconds(30)))
      << daemon->Stderr();
  WriteFile(gate, "");

  std::string first = Outcome(1);
  std::string second = Outcome(2);
  ASSERT_EQ(JsonField(first, "kind"), "saved") << first << daemon->Stderr();
  ASSERT_EQ(JsonField(second, "kind"), "saved") << second;
  EXPECT_EQ(ReadFile(starts), JsonField(first, "pid") + "\n") << "one receiver was started";
  EXPECT_EQ(JsonField(second, "pid"), JsonField(first, "pid"));
  EXPECT_LT(std::stod(JsonField(first, "time")), std::stod(JsonField(second, "time")));
  // The launching press first: colour at 75 dpi; then grey at 150 dpi.
  DecodedImage colour = DecodePng(JsonField(first, "path"));
  DecodedImage grey = DecodePng(JsonField(second, "path"));
  ASSERT_TRUE(colour.ok && grey.ok) << colour.error << grey.error;
  EXPECT_EQ(colour.channels, 3);
  EXPECT_EQ(colour.width, PixelsFor(80, 75));
  EXPECT_EQ(grey.channels, 1);
  EXPECT_EQ(grey.width, PixelsFor(80, 150));
  EXPECT_EQ(FolderEntries(scans).size(), 2u);
  ExpectNoLeftovers();
}

TEST_F(ScanReceiverTest, NetworkRequestHandsTheSavedScanToTheChosenApplication) {
  // The recorder is the list's only entry: panel destination 2.
  std::string out = sandbox.base() + "/opened";
  InstallRecorder(sandbox, "/Applications/Recorder", out);
  RunResult added =
      testing_support::Run(InstalledReceiverProgram(sandbox), {"destinations", "add", "/Applications/Recorder"});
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
  // The notices' bodies as plain text, so that each reads as the reason does.
  StartNotificationBus({.capabilities = {"body"}});
  SetReceiverStrings("NetworkDevices", {{"127.0.0.3", "test:0"}});
  std::string blocker = sandbox.base() + "/not-a-folder";
  WriteFile(blocker, "a file where the scan folder would go");
  std::string readOnly = sandbox.base() + "/read-only";
  MakeDirectories(readOnly, 0555);
  WriteFile(sandbox.HostPath("/Applications/Broken"), "#!/bin/sh\n", 0755);
  struct Case {
    const char* what;
    SaneTestSetup sane;
    std::function<void()> arrange;  // settings for this case, undone by the next case's reset
    SInt32 direct;
    std::string address;
    const char* kind;
    const char* reason;
    bool fileStays = false;  // the scan itself is complete and kept
    bool fileModes = false;  // the receiver is bound by file modes, as a user's is
  };
  const std::vector<Case> cases = {
      {"no scanner", {.devices = 0}, [] {}, 0, "", "failed", "no scanner found"},
      {"a configured device that is not there",
       {},
       [] { SetReceiverString("Device", "test:7"); },
       0,
       "",
       "failed",
       "is not available"},
      {"a busy device", {.readStatus = "SANE_STATUS_DEVICE_BUSY"}, [] {}, 0, "", "failed", "is busy"},
      {"a device that stops answering",
       {.readStatus = "SANE_STATUS_IO_ERROR"},
       [] {},
       0,
       "",
       "failed",
       "stopped answering"},
      // A third of the page is in the file when the device goes.
      {"a device pulled out in the middle of the scan",
       {.unplugAfterBytes = 70000},
       [] {},
       0,
       "",
       "failed",
       "stopped answering"},
      {"a scan cancelled at the scanner",
       {.readStatus = "SANE_STATUS_CANCELLED"},
       [] {},
       0,
       "",
       "cancelled",
       "cancelled"},
      {"a network address no device is known at",
       {},
       [] {},
       0,
       "127.0.0.9",
       "failed",
       "no scanner is known at 127.0.0.9"},
      {"a scan folder that cannot be made",
       {},
       [&] { SetReceiverString("ScanFolder", blocker + "/Scans"); },
       0,
       "",
       "failed",
       "part of its path is a file"},
      {"a scan folder the user may not write to",
       {},
       [&] { SetReceiverString("ScanFolder", readOnly); },
       0,
       "",
       "failed",
       "cannot be written to",
       false,
       true},
      {"the clipboard without a display", {}, [] {}, 1, "", "failed", "no display"},
      {"a destination past the list", {}, [] {}, 9, "", "failed", "asked for destination 9"},
      {"an application that cannot be started",
       {},
       [&] {
         ASSERT_EQ(
             testing_support::Run(InstalledReceiverProgram(sandbox), {"destinations", "add", "/Applications/Broken"})
                 .status,
             0);
         // The program listed is no longer one.
         chmod(sandbox.HostPath("/Applications/Broken").c_str(), 0644);
       },
       2,
       "",
       "failed",
       "cannot be run",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SANE reads its configuration when it starts: a receiver of its own for
    // each case.
    receiverEnvironment.Reconfigure(c.sane);
    SetReceiverSetting("Device", nullptr);
    SetReceiverString("ScanFolder", scans);
    c.arrange();
    size_t files = FolderEntries(scans).size();
    size_t notices = bus->Calls().size();
    std::unique_ptr<ChildProcess> receiver =
        c.fileModes ? StartReceiver("/usr/bin/setpriv", BoundByFileModes()) : StartReceiver();
    ASSERT_EQ(SendScanRequest(kColourScan, c.direct, 1, c.address), noErr);
    std::string outcome = Outcome(1, receiver->pid());
    EXPECT_EQ(JsonField(outcome, "kind"), c.kind) << outcome << receiver->Stderr();
    EXPECT_NE(JsonField(outcome, "reason").find(c.reason), std::string::npos) << outcome;
    if (c.sane.unplugAfterBytes > 0) {
      std::string pid = "\"pid\":" + std::to_string(receiver->pid());
      EXPECT_FALSE(ReceiverEvents(receiverEnvironment, {"\"kind\":\"first-line\"", pid}).empty())
          << "the device went before the scan began";
    }
    ExpectNoLeftovers();
    EXPECT_EQ(FolderEntries(scans).size(), files + (c.fileStays ? 1 : 0));
    // A server that reported its failure is ending by itself: it must be
    // gone soon, not serve on.
    EXPECT_TRUE(WaitUntil([&] { return ClipboardServers().empty(); }, std::chrono::seconds(10)));

    // Told on the desktop and in the journal, in the same words.
    ExpectTold(*receiver, outcome, notices);

    // The receiver serves on: with the fault gone, the next request is scanned.
    receiverEnvironment.Reconfigure({});
    SetReceiverSetting("Device", nullptr);
    SetReceiverString("ScanFolder", scans);
    files = FolderEntries(scans).size();
    ASSERT_EQ(SendScanRequest(kGreyScan, 0, 1), noErr);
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
  StartNotificationBus({.capabilities = {"body"}});
  auto receiver = StartReceiver();
  for (SInt32 rsln : {1, 2, 1, 2, 1}) ASSERT_EQ(SendScanRequest(kGreyScan, 0, rsln), noErr);

  // One scans, two wait, two are refused with a reason, which the user is
  // shown and the journal keeps.
  for (int request : {4, 5}) {
    std::string refused = Outcome(request);
    EXPECT_EQ(JsonField(refused, "kind"), "refused") << refused;
    EXPECT_NE(JsonField(refused, "reason").find("busy"), std::string::npos);
    ExpectTold(*receiver, refused, 0);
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
  StartNotificationBus({.capabilities = {"body"}});
  auto receiver = StartReceiver();
  ASSERT_EQ(SendScanRequest(kColourScan, 0, 3), noErr);
  ASSERT_FALSE(WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"first-line\""}).empty());
  RunResult cancel = testing_support::Run(InstalledReceiverProgram(sandbox), {"cancel"});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  std::string outcome = Outcome(1);
  EXPECT_EQ(JsonField(outcome, "kind"), "cancelled") << outcome;
  EXPECT_EQ(JsonField(outcome, "reason"), "the scan was cancelled");
  ExpectTold(*receiver, outcome, 0);
  EXPECT_TRUE(FolderEntries(scans).empty());

  receiverEnvironment.Reconfigure({});
  ASSERT_EQ(SendScanRequest(kColourScan, 0, 1), noErr);
  EXPECT_EQ(JsonField(Outcome(2), "kind"), "saved");
  ExpectNoLeftovers();
}

TEST_F(ScanReceiverTest, AFullDiskLeavesNoPartialFile) {
  // A file-size limit makes every write past it fail as a full disk would.
  // The scan's PNG is far larger than the limit; the event record is not.
  StartNotificationBus({.capabilities = {"body"}});
  auto receiver = StartReceiver("/usr/bin/prlimit", {"--fsize=60000"});
  ASSERT_EQ(SendScanRequest(kColourScan, 0, 4), noErr);
  std::string outcome = Outcome(1);
  EXPECT_EQ(JsonField(outcome, "kind"), "failed") << outcome;
  EXPECT_NE(JsonField(outcome, "reason").find("largest size"), std::string::npos) << outcome;
  ExpectTold(*receiver, outcome, 0);
  EXPECT_TRUE(FolderEntries(scans).empty());
  // A small scan still fits, and is saved.
  ASSERT_EQ(SendScanRequest(kGreyScan, 0, 1), noErr);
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
      {{"add", "/Applications/Editor", "--name", "Zed Editor", "--panel-name", "Editor"},
       0,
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
