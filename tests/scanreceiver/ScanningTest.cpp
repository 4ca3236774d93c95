// Reading the daemon's events, and scanning with the real SANE library on its
// test backend, in this process; the receiver's queue and threads driven
// directly.
#include <Carbon/Carbon.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Feedback.h"
#include "ImageWriter.h"
#include "Receiver.h"
#include "Sandbox.h"
#include "ScanReceiver.h"
#include "ScanRequest.h"
#include "Scanner.h"

using namespace scanreceiver;
using namespace testing_support;

// SANE's test backend can leave its reader thread's buffer behind when a scan
// ends: its leak, not the receiver's. Kept loaded, its frames have a name that
// the leak checker of a sanitizer build can be told to pass over.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane-test.so\n"; }

namespace {

const bool kTestBackendKept = dlopen(SANE_BACKEND_DIR "/libsane-test.so.1", RTLD_NOW | RTLD_NODELETE) != nullptr;

// An event as the daemon builds it; -1 leaves the parameter out.
AppleEvent ScanEvent(AEEventClass eventClass, AEEventID id, SInt32 direct, SInt32 rsln, bool network,
                     const std::u16string& address) {
  AEAddressDesc target{typeNull, nullptr};
  OSType creator = kReceiverCreator;
  AECreateDesc(typeApplSignature, &creator, sizeof creator, &target);
  AppleEvent event{typeNull, nullptr};
  AECreateAppleEvent(eventClass, id, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
  AEDisposeDesc(&target);
  if (direct != -1) AEPutParamPtr(&event, keyDirectObject, typeSInt32, &direct, sizeof direct);
  if (rsln != -1) AEPutParamPtr(&event, kResolutionKeyword, typeSInt32, &rsln, sizeof rsln);
  Boolean flag = network ? 1 : 0;
  AEPutParamPtr(&event, kNetworkKeyword, network ? typeTrue : typeFalse, &flag, 1);
  AEPutParamPtr(&event, kRemoteAddressKeyword, typeUnicodeText, address.data(), static_cast<Size>(address.size() * 2));
  return event;
}

// Counts rows and keeps the first one.
class CountingSink : public RowSink {
 public:
  bool Begin(const ImageFormat& format) override {
    this->format = format;
    return true;
  }
  bool WriteRow(std::span<const uint8_t> row) override {
    if (rows++ == 0) first.assign(row.begin(), row.end());
    rowsSeen.store(rows);
    return true;
  }
  bool Finish() override { return true; }
  std::string Error() const override { return ""; }
  int WriteErrno() const override { return 0; }
  ImageFormat format;
  uint32_t rows = 0;
  std::atomic<uint32_t> rowsSeen{0};  // for another thread to watch
  std::vector<uint8_t> first;
};

class QuietObserver : public ScanObserver {
 public:
  void Started(const ImageFormat&, const std::string& m) override { mode = m; }
  void FirstLine() override {}
  void Progress(int percent) override { last = percent; }
  void Note(const std::string& line) override { notes.push_back(line); }
  std::string mode;
  int last = -1;
  std::vector<std::string> notes;
};

}  // namespace

TEST(ScanRequestTest, ParametersAreReadAsTheDaemonSendsThem) {
  AppleEvent event = ScanEvent(kScanEventClass, kScanGreyEvent, 5, 3, true, u"192.168.1.200");
  std::optional<ScanRequest> request = ReadScanRequest(&event);
  AEDisposeDesc(&event);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->eventID, kScanGreyEvent);
  EXPECT_EQ(request->destination, 5);
  EXPECT_EQ(request->rsln, 3);
  EXPECT_TRUE(request->network);
  EXPECT_EQ(request->remoteAddress, "192.168.1.200");

  // Left-out parameters: destination 0 (Scan to File), no 'rsln', no address.
  event = ScanEvent(kScanEventClass, kScanColourEvent, -1, -1, false, u"");
  request = ReadScanRequest(&event);
  AEDisposeDesc(&event);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->destination, 0);
  EXPECT_EQ(request->rsln, -1);
  EXPECT_FALSE(request->network);
  EXPECT_EQ(request->remoteAddress, "");

  event = ScanEvent(kLauncherEventClass, kDeviceCode, -1, -1, false, u"");
  EXPECT_FALSE(ReadScanRequest(&event).has_value()) << "not a scan request";
  AEDisposeDesc(&event);
}

TEST(ScanningTest, TheTestBackendScansAtTheNearestResolutionItAllows) {
  ASSERT_TRUE(kTestBackendKept) << dlerror();
  Sandbox sandbox;
  ScanReceiverEnvironment environment(sandbox);
  SaneSession session;
  ASSERT_EQ(session.Problem(), "");
  std::vector<DeviceInfo> devices = session.ListDevices(true);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "test:0");

  struct Case {
    long dpi;
    std::string mode;
    double expectedDpi;
    int channels;
  } cases[] = {{150, "Color", 150, 3}, {2400, "Gray", 1200, 1}, {50, "Grey", 50, 1}};
  for (const Case& c : cases) {
    CountingSink sink;
    RowSink* sinks[] = {&sink};
    QuietObserver observer;
    std::atomic<bool> cancel{false};
    // A small area keeps the largest resolution quick.
    ScanJob job{"test:1", c.dpi, c.mode, ScanArea{10, 5}};
    ScanResult result = session.Scan(job, sinks, cancel, observer);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_DOUBLE_EQ(result.format.dpi, c.expectedDpi);
    EXPECT_EQ(result.format.width, PixelsFor(10, c.expectedDpi));
    EXPECT_EQ(result.format.height, PixelsFor(5, c.expectedDpi));
    EXPECT_EQ(result.format.channels, c.channels);
    EXPECT_EQ(sink.rows, result.format.height) << "every row streamed";
    EXPECT_EQ(observer.mode, c.channels == 3 ? "Color" : "Gray") << "the device's own name for the mode";
    EXPECT_EQ(observer.last, 100);
  }
}

// Cancelling in the middle of a scan is tested on the receiver as a process
// (tests/e2e/ScanReceiverTest.cpp): the test backend leaves a buffer behind
// when its reader is stopped early, which the leak checker of a sanitizer
// build would report against this whole process.
TEST(ScanningTest, ACancelBeforeTheStartAndAMissingDeviceAreToldPlainly) {
  Sandbox sandbox;
  ScanReceiverEnvironment environment(sandbox);
  SaneSession session;
  CountingSink sink;
  RowSink* sinks[] = {&sink};
  QuietObserver observer;
  std::atomic<bool> cancel{true};
  ScanResult result = session.Scan({"test:0", 300, "Color", {}}, sinks, cancel, observer);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.error, "the scan was cancelled");
  EXPECT_EQ(sink.rows, 0u);

  cancel.store(false);
  result = session.Scan({"nosuch:0", 75, "Gray", {}}, sinks, cancel, observer);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("is not available"), std::string::npos) << result.error;
}

TEST(ReceiverTest, RequestsFromTheRunLoopAreScannedInOrderOnTheWorker) {
  Sandbox sandbox;
  ScanReceiverEnvironment environment(sandbox, {.readDelayMicroseconds = 2000});
  SetReceiverString("ScanFolder", sandbox.base() + "/Scans");
  SetReceiverNumber("QueueLimit", 3);
  {
    Feedback feedback;
    Receiver receiver(feedback);
    receiver.Start();
    // This thread stands for the run loop: events come while scans run.
    for (SInt32 rsln : {1, 2, 1, 2, 1}) {
      AppleEvent event = ScanEvent(kScanEventClass, kScanGreyEvent, 0, rsln, false, u"");
      receiver.HandleEvent(&event);
      AEDisposeDesc(&event);
    }
    AppleEvent unknown = ScanEvent(0x58585858, 0x59595959, -1, -1, false, u"");
    receiver.HandleEvent(&unknown);
    AEDisposeDesc(&unknown);
    EXPECT_EQ(ReceiverEvents(environment, {"\"kind\":\"ignored\"", "'XXXX'/'YYYY'"}).size(), 1u);
    ASSERT_FALSE(WaitForReceiverEvent(environment, {"\"kind\":\"saved\""}, 4).empty())
        << ReadFile(environment.eventLog());
  }
  std::vector<std::string> saved = ReceiverEvents(environment, {"\"kind\":\"saved\""});
  ASSERT_EQ(saved.size(), 4u);
  for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(JsonField(saved[i], "request"), std::to_string(i + 1));
  EXPECT_EQ(ReceiverEvents(environment, {"\"kind\":\"refused\"", "\"request\":5,"}).size(), 1u);
  EXPECT_EQ(FolderEntries(sandbox.base() + "/Scans").size(), 4u);
}
