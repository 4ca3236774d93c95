// What a user sees of the real scan receiver on a desktop: its notifications
// on a session bus of the test's own (a private dbus-daemon with the recording
// notification service), the journal without any bus, and a scan put on the
// clipboard of an X display of the test's own (Xvfb), read back by another
// program.
#include <Carbon/Carbon.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DeviceSim.h"
#include "Displays.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScanReceiver.h"
#include "ScanReceiverFixture.h"

using namespace testing_support;

namespace {

constexpr const char* kXclip = "/usr/bin/xclip";

class ScanReceiverDesktopTest : public ScanReceiverFixture {};

// The number a JSON field holds; -1 when it holds none.
long Number(const std::string& line, const std::string& name) {
  std::string text = JsonField(line, name);
  return text.empty() ? -1 : std::stol(text);
}

}  // namespace

TEST_F(ScanReceiverDesktopTest, APanelScanIsShownStartingThenProgressingThenDoneWithItsThumbnailAndPath) {
  StartNotificationBus({.capabilities = {"body"}});
  // Each piece of data takes a while, so that the scan is seen to progress.
  receiverEnvironment.Reconfigure({.readDelayMicroseconds = 50000});
  daemon = StartDaemon(sandbox);
  std::string id = AttachServedDevice();
  ASSERT_EQ(Devicesim({"press", "--kind", "1", "--rsln", "2", "--id", id}).status, 0);
  std::string saved = Outcome(1);
  ASSERT_EQ(JsonField(saved, "kind"), "saved") << saved << daemon->Stderr();
  std::vector<std::string> notices = WaitForNotices({"\"summary\":\"Scan saved\""});
  ASSERT_EQ(notices.size(), 1u);
  notices = bus->CallsWith({"\"method\":\"Notify\""});

  // "Scanning…" first, as a notice of its own.
  ASSERT_GE(notices.size(), 3u);
  const std::string& start = notices.front();
  EXPECT_EQ(JsonField(start, "summary"), "Scanning…") << start;
  EXPECT_EQ(Number(start, "replaces"), 0) << start;
  EXPECT_NE(
      JsonField(start, "body")
          .find(std::to_string(PixelsFor(80, 150)) + "×" + std::to_string(PixelsFor(100, 150)) + " pixels at 150 dpi"),
      std::string::npos)
      << start;
  long noticeId = Number(start, "id");
  ASSERT_GT(noticeId, 0);

  // Then progress, each notice in the place of the one before, rising.
  long lastPercent = Number(start, "value");
  size_t progress = 0;
  for (size_t i = 1; i + 1 < notices.size(); ++i) {
    SCOPED_TRACE(notices[i]);
    EXPECT_EQ(JsonField(notices[i], "summary"), "Scanning…");
    EXPECT_EQ(Number(notices[i], "replaces"), noticeId);
    long percent = Number(notices[i], "value");
    EXPECT_GT(percent, lastPercent);
    EXPECT_LT(percent, 100);
    lastPercent = percent;
    ++progress;
  }
  EXPECT_GE(progress, 1u);

  // Last, the result in the same place: the saved file's path, and the
  // thumbnail of the scan, a small PNG of the page's shape.
  const std::string& done = notices.back();
  EXPECT_EQ(JsonField(done, "summary"), "Scan saved") << done;
  EXPECT_EQ(Number(done, "replaces"), noticeId) << done;
  EXPECT_EQ(JsonField(done, "body"), JsonField(saved, "path")) << done;
  EXPECT_EQ(Number(done, "urgency"), 1) << done;
  EXPECT_EQ(JsonField(done, "value"), "") << "a result is no progress notice: " << done;
  std::string image = JsonField(done, "image-path");
  ASSERT_TRUE(image.starts_with("file:///")) << done;
  DecodedImage thumbnail = DecodePng(image.substr(std::string("file://").size()));
  ASSERT_TRUE(thumbnail.ok) << thumbnail.error;
  EXPECT_LE(thumbnail.height, 256u);
  EXPECT_GE(thumbnail.height, 128u);
  EXPECT_LT(thumbnail.width, thumbnail.height);
  EXPECT_EQ(thumbnail.channels, 3);
  DecodedImage scan = DecodePng(JsonField(saved, "path"));
  ASSERT_TRUE(scan.ok) << scan.error;
  EXPECT_EQ(scan.width, PixelsFor(80, 150));
}

TEST_F(ScanReceiverDesktopTest, WithoutASessionBusTheReceiverScansAndWritesEveryOutcomeToTheJournal) {
  // The fixture leaves the receiver no bus: neither the variable nor a
  // session's bus socket in a runtime directory.
  ASSERT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ASSERT_EQ(getenv("XDG_RUNTIME_DIR"), nullptr);
  auto receiver = StartReceiver();
  ASSERT_EQ(SendScanRequest(kColourScan, 0, 1), noErr);
  std::string saved = Outcome(1, receiver->pid());
  ASSERT_EQ(JsonField(saved, "kind"), "saved") << saved << receiver->Stderr();
  DecodedImage image = DecodePng(JsonField(saved, "path"));
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, PixelsFor(80, 75));

  ASSERT_EQ(SendScanRequest(kColourScan, 9, 1), noErr);
  std::string failed = Outcome(2, receiver->pid());
  ASSERT_EQ(JsonField(failed, "kind"), "failed") << failed;
  receiver->Signal(SIGTERM);
  ASSERT_EQ(receiver->Wait(), 0) << receiver->Stderr();

  // Each outcome is one line with the priority the journal reads, and the
  // missing bus is said once.
  std::string err = receiver->Stderr();
  EXPECT_EQ(LineStartingWith(err, "<6>scanreceiver: request 1 ('z411', destination 0, rsln 1) done"),
            "<6>scanreceiver: request 1 ('z411', destination 0, rsln 1) done: saved as " + JsonField(saved, "path") +
                " (" + std::to_string(PixelsFor(80, 75)) + "×" + std::to_string(PixelsFor(100, 75)) +
                " pixels at 75 dpi)")
      << err;
  EXPECT_EQ(LineStartingWith(err, "<3>scanreceiver: request 2 "),
            "<3>scanreceiver: request 2 ('z411', destination 9, rsln 1) failed: " + JsonField(failed, "reason"))
      << err;
  size_t said = 0;
  for (size_t at = err.find("notifications are not shown"); at != std::string::npos;
       at = err.find("notifications are not shown", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
  EXPECT_NE(LineStartingWith(err, "<5>desktop notifications are not shown: there is no session bus"), "") << err;
}

TEST_F(ScanReceiverDesktopTest, ToClipboardOffersTheScanAsImagePngUntilAnotherProgramTakesTheClipboard) {
  if (!Installed(kXclip) || !UseVirtualDisplay()) GTEST_SKIP() << "Xvfb or xclip is missing";
  auto receiver = StartReceiver();
  // Destination 1 is "To Clipboard".
  ASSERT_EQ(SendScanRequest(kColourScan, 1, 1), noErr);
  std::string outcome = Outcome(1, receiver->pid());
  ASSERT_EQ(JsonField(outcome, "kind"), "clipboard") << outcome << receiver->Stderr();
  std::vector<pid_t> servers = ClipboardServers();
  ASSERT_EQ(servers.size(), 1u);

  // Another program reads it back as a PNG of the scan's size.
  RunResult read = testing_support::Run(kXclip, {"-o", "-selection", "clipboard", "-t", "image/png"});
  ASSERT_EQ(read.status, 0) << read.err;
  std::string copy = sandbox.base() + "/pasted.png";
  WriteFile(copy, read.out);
  DecodedImage image = DecodePng(copy);
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, PixelsFor(80, 75));
  EXPECT_EQ(image.height, PixelsFor(100, 75));
  EXPECT_EQ(image.channels, 3);
  // Nothing was saved, and the file it passed through is gone.
  EXPECT_TRUE(FolderEntries(scans).empty());
  ExpectNoLeftovers();

  // Another program takes the clipboard: the server ends.
  std::string text = sandbox.base() + "/text.txt";
  WriteFile(text, "some text");
  ChildProcess other(kXclip, {"-quiet", "-selection", "clipboard", "-i", text});
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(servers[0]); }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitUntil([&] {
    return testing_support::Run(kXclip, {"-o", "-selection", "clipboard"}).out == "some text";
  }));
  other.Signal(SIGTERM);
  other.Wait();

  // The receiver serves on, and the next scan is on the clipboard in its turn.
  ASSERT_EQ(SendScanRequest(kGreyScan, 1, 2), noErr);
  ASSERT_EQ(JsonField(Outcome(2, receiver->pid()), "kind"), "clipboard");
  EXPECT_EQ(ClipboardServers().size(), 1u);
  read = testing_support::Run(kXclip, {"-o", "-selection", "clipboard", "-t", "image/png"});
  WriteFile(copy, read.out);
  image = DecodePng(copy);
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, PixelsFor(80, 150));
  EXPECT_EQ(image.channels, 1);
  ExpectNoLeftovers();
}
