// buttonmonitor: the background daemon. It serves the network event port on a
// thread of its own, publishes its status, and runs the main event loop until
// SIGTERM or SIGINT; then it tears everything down in order and exits 0.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

#include <csignal>

#include "core/NetworkEventListener.h"
#include "core/ScannerStatus.h"

namespace {

// Runs in signal context: quitting the event loop is all it does, and that
// call is safe there.
void OnQuitSignal(int) { QuitApplicationEventLoop(); }

}  // namespace

int main() {
  // 1. Orderly ways out.
  signal(SIGTERM, OnQuitSignal);
  signal(SIGINT, OnQuitSignal);

  // 2. The network event port and its thread; without a port the daemon goes
  // on without network events.
  NetworkEventListener* listener = new NetworkEventListener();
  listener->Start();

  // 3. Tell the other programs which port carries scan data.
  ScannerStatus::SetValue(kStatusKeyScanDataMessagePort, CFSTR("TESKAL_READ_MSG_PORT"));

  // 5. Run until a signal quits the loop.
  RunApplicationEventLoop();

  // 7. Stop the listener and join its thread, then destroy it.
  listener->Stop();
  delete listener;
  return 0;
}
