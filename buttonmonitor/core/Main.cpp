// buttonmonitor: the background daemon. It serves the network event port on a
// thread of its own, publishes its status, watches for the device on USB, and
// runs the main event loop until SIGTERM or SIGINT; then it tears everything
// down in order and exits 0.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <platform/Diagnostics.h>

#include <csignal>

#include "core/DeviceIdentifiers.h"
#include "core/NetworkEventListener.h"
#include "core/ScannerStatus.h"
#include "panel/UsbDeviceWatcher.h"

namespace {

// Runs in signal context: quitting the event loop is all it does, and that
// call is safe there.
void OnQuitSignal(int) { QuitApplicationEventLoop(); }

}  // namespace

int main() {
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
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
