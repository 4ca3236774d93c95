// The fixture of the scan receiver's end-to-end tests: a daemon sandbox with
// the real receiver installed at the Kestrio application's place, SANE's test
// backend, a scan folder of the test's own, and, when a test asks for them, a
// session bus with the recording notification service and an X display.
// Every process a test starts is gone when it ends: receivers, clipboard
// servers, the bus and the display.
#pragma once

#include <Carbon/Carbon.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Daemon.h"
#include "Displays.h"
#include "Environment.h"
#include "NotificationBus.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScanReceiver.h"

namespace testing_support {

inline constexpr OSType kKestrioCreator = 0x4C413037;  // 'LA07'
inline constexpr AEEventID kColourScan = 0x7A343131;   // 'z411'
inline constexpr AEEventID kGreyScan = 0x7A343132;     // 'z412'

// Sends a scan request as the daemon builds it; -1 leaves a parameter out.
OSErr SendScanRequest(AEEventID eventID, SInt32 direct, SInt32 rsln, const std::string& address = "");

// A destination application that writes down the arguments it was started
// with, one a line, into out (complete once it is there).
void InstallRecorder(const Sandbox& sandbox, const std::string& platformPath, const std::string& out);

// The first line of text that starts with prefix, without its newline; "" when none does.
std::string LineStartingWith(const std::string& text, const std::string& prefix);

// setpriv's arguments that run a program as this (root) process would without
// root's power to pass over file permissions.
std::vector<std::string> BoundByFileModes();

class ScanReceiverFixture : public DaemonTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the receiver by hand and waits until it takes events; with a
  // wrapper, as its last argument.
  std::unique_ptr<ChildProcess> StartReceiver(const std::string& wrapper = "", std::vector<std::string> arguments = {});

  // Attaches a simulated device and waits until the daemon (which the test has
  // started) has opened it; its id.
  std::string AttachServedDevice();

  // The outcome of the n-th request (from 1) of a receiver (any, when pid is 0).
  std::string Outcome(int request, pid_t pid = 0);

  // No temporary or partial file in the scan folder, and nothing in the
  // folder the clipboard's image passes through.
  void ExpectNoLeftovers();

  // A session bus with the recording notification service, for this process
  // and every program it starts from now on.
  void StartNotificationBus(const RecorderOptions& options = {});
  // The recorded Notify calls that contain every fragment, once at least count
  // of them are there (fewer when they did not come in time).
  std::vector<std::string> WaitForNotices(const std::vector<std::string>& fragments, size_t count = 1);

  // Expects the outcome (a record line of the receiver's: failed, cancelled
  // or refused) told in the same words on the desktop (a notice among those
  // recorded from the index noticesFrom on, with the urgency the outcome
  // calls for) and in the journal (the receiver's standard error, with the
  // priority prefix). Needs the notification bus; its service must not read
  // the body as markup.
  void ExpectTold(const ChildProcess& receiver, const std::string& outcome, size_t noticesFrom);

  // An X display for this process and every program it starts from now on;
  // false when Xvfb is not installed.
  bool UseVirtualDisplay();
  // The clipboard servers this test's receivers started that still run.
  std::vector<pid_t> ClipboardServers() const;

  ScanReceiverEnvironment receiverEnvironment{sandbox};
  std::string scans;
  std::unique_ptr<NotificationBus> bus;
  std::unique_ptr<VirtualDisplay> display;

 private:
  ScopedEnvironment desktop_;
};

}  // namespace testing_support
