// buttonmonitor: the background daemon. It serves the network event port on a
// thread of its own, publishes its status, watches for the device on USB, and
// runs the main event loop until SIGTERM or SIGINT; then it tears everything
// down in order and exits 0. It is quiet in normal work: failures a user must
// know about (a runtime directory or port it cannot have, a scanner library
// or device it cannot open) are one line each on standard error, with the
// priority prefix that the journal reads.
#include <BrevockVersion.h>
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <platform/Diagnostics.h>
#include <platform/Instance.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/DeviceIdentifiers.h"
#include "core/NetworkEventListener.h"
#include "core/ScannerStatus.h"
#include "panel/UsbDeviceWatcher.h"

namespace {

// Runs in signal context: quitting the event loop is all it does, and that
// call is safe there.
void OnQuitSignal(int) { QuitApplicationEventLoop(); }

bool AsksForVersion(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  // Any other argument is of no account, as ever.
  if (AsksForVersion(argc, argv)) {
    std::printf("buttonmonitor %s\n", BREVOCK_VERSION);
    return 0;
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

  // 1. Orderly ways out.
  signal(SIGTERM, OnQuitSignal);
  signal(SIGINT, OnQuitSignal);

  // 2. The network event port and its thread; without a port the daemon goes
  // on without network events.
  NetworkEventListener* listener = new NetworkEventListener();
  listener->Start();

  // 3. Tell the other programs which port carries scan data.
  ScannerStatus::SetValue(kStatusKeyScanDataMessagePort, CFSTR("TESKAL_READ_MSG_PORT"));

  // 4. The USB watcher: arms the attach notification on this (the main)
  // thread's run loop and serves a device that is attached already.
  UsbDeviceWatcher* watcher = new UsbDeviceWatcher(kDeviceVendorID, kDeviceProductID);
  int watching = watcher->Start();

  // 5. Run until a signal quits the loop; without the notification there is
  // nothing to wait for, and teardown follows at once.
  if (watching == 0) RunApplicationEventLoop();

  // 6. Closes the reader and gives back the notifications.
  delete watcher;

  // 7. Stop the listener and join its thread, then destroy it.
  listener->Stop();
  delete listener;
  return 0;
}
