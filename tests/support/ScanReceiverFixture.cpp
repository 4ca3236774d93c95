/*
 * Drives the scan receiver from outside and judges it by what it leaves behind. A test starts a
 * receiver, sends it an Apple event and waits for the matching line in the receiver's event
 * record; notices are read from the recording bus, journal text from the receiver's standard
 * error. The waits poll up to a time limit, so a silent receiver ends in an empty result or a test
 * failure. The bus and the display reach a receiver through its environment, so they have to be
 * set up before it starts.
 */
#include "ScanReceiverFixture.h"

#include <signal.h>

#include <filesystem>

#include "DeviceSim.h"

namespace testing_support {

// A success code says only that the event was sent: kAENoReply asks for no answer, so how the scan
// went has to be read with Outcome(). An empty address makes the network flag false, and its empty
// text is still attached.
OSErr SendScanRequest(AEEventID eventID, SInt32 direct, SInt32 rsln, const std::string& address) {
  AEAddressDesc target{typeNull, nullptr};
  OSType creator = kKestrioCreator;
  AECreateDesc(typeApplSignature, &creator, sizeof creator, &target);
  AppleEvent event{typeNull, nullptr};
  AECreateAppleEvent(0x424D6F6E, eventID, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
  if (direct != -1) AEPutParamPtr(&event, keyDirectObject, typeSInt32, &direct, sizeof direct);
  if (rsln != -1) AEPutParamPtr(&event, 0x72736C6E, typeSInt32, &rsln, sizeof rsln);
  Boolean network = address.empty() ? 0 : 1;
  AEPutParamPtr(&event, 0x4E745363, network ? typeTrue : typeFalse, &network, 1);
  // Each byte becomes one 16-bit unit, so the address has to be ASCII: "abc" gives 3 units and a
  // size of 6 bytes.
  std::vector<UniChar> units(address.begin(), address.end());
  AEPutParamPtr(&event, 0x726D6970, typeUnicodeText, units.data(), static_cast<Size>(units.size() * 2));
  OSErr err = AESend(&event, nullptr, kAENoReply | kAECanInteract | kAECanSwitchLayer, kAENormalPriority,
                     kAEDefaultTimeout, nullptr, nullptr);
  AEDisposeDesc(&event);
  AEDisposeDesc(&target);
  return err;
}

// The script writes under a second name and then renames, so a test that waits for out never reads
// half a list. The path stands in single quotes in the script and must not contain one.
void InstallRecorder(const Sandbox& sandbox, const std::string& platformPath, const std::string& out) {
  WriteFile(sandbox.HostPath(platformPath),
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                out + "'\n",
            0755);
}

std::string LineStartingWith(const std::string& text, const std::string& prefix) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // In "ab\ncd" with the prefix "c", the line at 0 does not match, start moves to 3, and "cd" is
    // returned although no newline ends it.
    if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, end - start);
    start = end + 1;
  }
  return "";
}

// The last "--" ends setpriv's own options, so that the program StartReceiver() appends is taken
// as the command to run.
std::vector<std::string> BoundByFileModes() { return {"--bounding-set=-dac_override,-dac_read_search", "--"}; }

void ScanReceiverFixture::SetUp() {
  DaemonTest::SetUp();
  InstallScanReceiver(sandbox);
  scans = sandbox.base() + "/Scans";
  SetReceiverString("ScanFolder", scans);
}

void ScanReceiverFixture::TearDown() {
  // The receivers first, while the bus and the display they use are there.
  StopReceivers(receiverEnvironment);
  // The receivers are gone by now, so none of them can start another clipboard server during the
  // wait.
  for (pid_t pid : ClipboardServers()) kill(pid, SIGTERM);
  if (!WaitUntil([&] { return ClipboardServers().empty(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "a clipboard server did not end on SIGTERM";
    for (pid_t pid : ClipboardServers()) kill(pid, SIGKILL);
  }
  display.reset();
  bus.reset();
  DaemonTest::TearDown();
}

std::unique_ptr<ChildProcess> ScanReceiverFixture::StartReceiver(const std::string& wrapper,
                                                                 std::vector<std::string> arguments) {
  // Earlier receivers leave their ready lines in the record, so they are counted before the start:
  // with 2 there, the wait is for a third.
  size_t ready = ReceiverEvents(receiverEnvironment, {"\"kind\":\"ready\""}).size();
  std::string program = InstalledReceiverProgram(sandbox);
  if (!wrapper.empty()) arguments.push_back(program);
  auto receiver = std::make_unique<ChildProcess>(wrapper.empty() ? program : wrapper, arguments);
  EXPECT_FALSE(WaitForReceiverEvent(receiverEnvironment, {"\"kind\":\"ready\""}, ready + 1).empty())
      << receiver->Stderr();
  return receiver;
}

std::string ScanReceiverFixture::AttachServedDevice() {
  std::string id = AttachDevice();
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& line : DeviceLog(sandbox, id)) {
      if (line.find("\"event\":\"open\"") != std::string::npos) return true;
    }
    return false;
  })) << (daemon ? daemon->Stderr() : std::string());
  return id;
}

std::string ScanReceiverFixture::Outcome(int request, pid_t pid) {
  // The comma after the number keeps request 1 from matching request 10. With a pid, the record
  // has to hold both fields side by side in this order, as in "pid":42,"request":1, for the
  // fragment to be found.
  std::string number = (pid != 0 ? "\"pid\":" + std::to_string(pid) + "," : std::string()) +
                       "\"request\":" + std::to_string(request) + ",";
  std::string line;
  WaitUntil(
      [&] {
        // The order decides when a request has lines of several kinds: once both are there, saved
        // is returned rather than opened.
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

// A folder that was never made lists as empty, so it passes too.
void ScanReceiverFixture::ExpectNoLeftovers() {
  for (const std::string& name : FolderEntries(scans)) {
    EXPECT_FALSE(name.starts_with(".scanreceiver-")) << scans << "/" << name;
  }
  // What goes to the clipboard only passes through.
  std::string clipboard = sandbox.home() + "/.cache/scanreceiver/clipboard";
  for (const std::string& name : FolderEntries(clipboard)) ADD_FAILURE() << "left behind: " << clipboard << "/" << name;
}

void ScanReceiverFixture::StartNotificationBus(const RecorderOptions& options) {
  bus = std::make_unique<NotificationBus>(sandbox.base());
  ASSERT_TRUE(bus->Start(options));
  // desktop_ is declared after receiverEnvironment, which unset this variable, so it is destroyed
  // first and the changes are undone in reverse order.
  desktop_.Set("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
}

// Each try replaces found, so after a timeout the caller gets what the last look saw and has to
// check the size itself.
std::vector<std::string> ScanReceiverFixture::WaitForNotices(const std::vector<std::string>& fragments, size_t count) {
  std::vector<std::string> wanted = fragments;
  wanted.insert(wanted.begin(), "\"method\":\"Notify\"");
  std::vector<std::string> found;
  WaitUntil(
      [&] {
        found = bus->CallsWith(wanted);
        return found.size() >= count;
      },
      std::chrono::seconds(60));
  return found;
}

// noticesFrom counts all recorded bus calls, not only Notify: if bus->Calls() held 5 entries
// before the request, pass 5. This keeps an older notice with the same reason from being accepted.
void ScanReceiverFixture::ExpectTold(const ChildProcess& receiver, const std::string& outcome, size_t noticesFrom) {
  struct Telling {
    const char* kind;
    const char* summary;
    const char* urgency;
    const char* priority;
  };
  static const Telling tellings[] = {
      {"failed", "Scan failed", "2", "<3>"},
      {"cancelled", "Scan cancelled", "1", "<5>"},
      {"refused", "Scan request refused", "2", "<4>"},
  };
  std::string kind = JsonField(outcome, "kind");
  const Telling* telling = nullptr;
  for (const Telling& candidate : tellings) {
    if (kind == candidate.kind) telling = &candidate;
  }
  ASSERT_NE(telling, nullptr) << "not an outcome to tell of: " << outcome;
  std::string reason = JsonField(outcome, "reason");
  // JsonField() gives "" for a missing field, so an empty reason would match a notice that has no
  // body.
  ASSERT_FALSE(reason.empty()) << outcome;

  std::string notice;
  bool shown = WaitUntil(
      [&] {
        std::vector<std::string> calls = bus->Calls();
        for (size_t i = noticesFrom; i < calls.size() && notice.empty(); ++i) {
          if (JsonField(calls[i], "method") == "Notify" && JsonField(calls[i], "body") == reason) notice = calls[i];
        }
        return !notice.empty();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(shown) << "no notice says: " << reason;
  if (shown) {
    EXPECT_EQ(JsonField(notice, "summary"), telling->summary) << notice;
    EXPECT_EQ(JsonField(notice, "urgency"), telling->urgency) << notice;
  }
  // The line is written before the outcome is recorded.
  std::string line = LineStartingWith(receiver.Stderr(), std::string(telling->priority) + "scanreceiver: request " +
                                                             JsonField(outcome, "request") + " (");
  // The prefix looked for ends in "(" right after the request number, so request 1 cannot pick up
  // the line of request 10.
  EXPECT_TRUE(line.ends_with(": " + reason)) << receiver.Stderr();
}

// Also false when the display server does not get ready; DISPLAY is then left as it was.
bool ScanReceiverFixture::UseVirtualDisplay() {
  if (!Installed("/usr/bin/Xvfb")) return false;
  display = std::make_unique<VirtualDisplay>();
  if (!display->ready()) return false;
  desktop_.Set("DISPLAY", display->name().c_str());
  return true;
}

// The PLATFORM_ROOT entry ties the search to this sandbox, so that TearDown() does not signal
// servers of other tests.
std::vector<pid_t> ScanReceiverFixture::ClipboardServers() const {
  return ProcessesOf(BuiltProgram("scanreceiver/desktop/scanclipboard"), "PLATFORM_ROOT=" + sandbox.root());
}

}  // namespace testing_support
