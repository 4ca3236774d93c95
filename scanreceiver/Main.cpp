// scanreceiver: the scan receiver in the Kestrio application's place.
//
//   scanreceiver                     receive scan requests until SIGTERM/SIGINT
//   scanreceiver destinations …      show or change the panel's destination list
//   scanreceiver cancel              cancel the running receiver's scan
//
// See docs/scanreceiver.md for its settings.
#include <platform/Diagnostics.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Destinations.h"
#include "Receiver.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: scanreceiver                 receive scan requests (started by buttonmonitor)\n"
               "       scanreceiver destinations list|add|remove|rename …\n"
               "       scanreceiver cancel          cancel the running scan\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  // What the platform calls cannot report (a damaged preference file moved
  // aside …) goes to the journal with its priority.
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return scanreceiver::Serve();
  if (arguments[0] == "destinations") {
    return scanreceiver::RunDestinationsCommand(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                                                stdout, stderr);
  }
  if (arguments[0] == "cancel" && arguments.size() == 1) return scanreceiver::SendCancel(stdout, stderr);
  return Usage();
}
