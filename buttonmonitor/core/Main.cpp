// buttonmonitor: the background daemon. It serves the network event port on a
// thread of its own, publishes its status, watches for the device on USB, and
// runs the main event loop until SIGTERM or SIGINT; then it tears everything
// down in order and exits 0. It is quiet in normal work: failures a user must
// know about (a runtime directory or port it cannot have, a scanner library
// or device it cannot open) are one line each on standard error, with the
// priority prefix that the journal reads.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <platform/Diagnostics.h>
#include <platform/Instance.h>

#include <brevock/CommandLine.h>

#include <csignal>
#include <optional>
#include <string>

#include "core/DeviceIdentifiers.h"
#include "core/NetworkEventListener.h"
#include "core/ScannerStatus.h"
#include "panel/UsbDeviceWatcher.h"

namespace {

// Runs in signal context: quitting the event loop is all it does, and that
// call is safe there.
void OnQuitSignal(int) { QuitApplicationEventLoop(); }

constexpr brevock::Usage kUsage{
    "buttonmonitor", "usage: buttonmonitor [--help | --version]\n",
    "The background daemon of the Brevock Z417-Z619 series. It watches for the device on USB, reads\n"
    "its operator-panel buttons, receives the events of a networked device on the message port\n"
    "\"TESKAL_HID_MSG_PORT\", and turns scan requests into events for the Kestrio application,\n"
    "launching it when it does not run. It runs until SIGTERM or SIGINT. It is meant to run as the\n"
    "systemd user service buttonmonitor.service, one per user.\n"
    "\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "It takes no other options and has no configuration file; any other argument is ignored.\n"
    "Failures a user must know about are single lines on standard error, with the priority prefix\n"
    "that the journal reads.\n"
    "\n"
    "Environment: PLATFORM_ROOT (the system root; default the one the install brings,\n"
    "PREFIX/lib/brevock/root), PLATFORM_RUNTIME_DIR (the runtime directory; default\n"
    "$XDG_RUNTIME_DIR/platform, else $HOME/.cache/platform/HOST), PLATFORM_IOKIT_BACKEND\n"
    "(registry or udev), HOME.\n"
    "Exit status: 0 after SIGTERM or SIGINT; 1 when another buttonmonitor of this user runs.\n"};

}  // namespace

int main(int argc, char* argv[]) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  // --help and --version are answered before anything is claimed or
  // started; any other argument is of no account, as ever.
  if (std::optional<int> answered = brevock::AnswerStandardOptions(kUsage, brevock::ArgumentsOf(argc, argv))) {
    return *answered;
  }

  // One daemon per user: a second one beside it would serve every panel
  // press again. It goes before anything is published or started, so that a
  // second daemon leaves no trace; the claim ends with the process, however
  // it ends. Without a runtime directory there is nothing to claim in (that
  // has been reported), and the daemon goes on as it can.
  long running = 0;
  if (PlatformClaimInstance("buttonmonitor", &running) == kPlatformInstanceRunning) {
    std::string line = "buttonmonitor is already running";
    if (running > 0) line += " (pid " + std::to_string(running) + ")";
    PlatformWriteDiagnosticToStderr(kPlatformPriorityError, (line + "; this one ends").c_str(), nullptr);
    return 1;
  }

  // SIGTERM and SIGINT are the orderly ways out: they end the event loop, and
  // teardown below runs.
  signal(SIGTERM, OnQuitSignal);
  signal(SIGINT, OnQuitSignal);

  // The network event port and its thread; without a port the daemon goes
  // on without network events.
  NetworkEventListener* listener = new NetworkEventListener();
  listener->Start();

  // Tell the other programs which port carries scan data. The value stays
  // after the daemon ends.
  ScannerStatus::SetValue(kStatusKeyScanDataMessagePort, CFSTR("TESKAL_READ_MSG_PORT"));

  // The USB watcher arms the attach notification on this (the main)
  // thread's run loop and serves a device that is attached already.
  UsbDeviceWatcher* watcher = new UsbDeviceWatcher(kDeviceVendorID, kDeviceProductID);
  int watching = watcher->Start();

  // Run until a signal quits the loop; without the notification there is
  // nothing to wait for, and teardown follows at once.
  if (watching == 0) RunApplicationEventLoop();

  // Teardown undoes start-up in reverse order: first the watcher, which
  // closes the reader and gives back the notifications.
  delete watcher;

  // Stopping the listener joins its thread, so nothing runs on it once it is
  // destroyed.
  listener->Stop();
  delete listener;
  return 0;
}
