// scanreceiver: the scan receiver in the Kestrio application's place.
//
//   scanreceiver                     receive scan requests until SIGTERM/SIGINT
//   scanreceiver destinations …      show or change the panel's destination list
//   scanreceiver cancel              cancel the running receiver's scan
//
// See docs/scanreceiver.md for its settings.
#include <platform/Diagnostics.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Destinations.h"
#include "Receiver.h"
#include "Usage.h"

int main(int argc, char* argv[]) {
  // What the platform calls cannot report (a damaged preference file moved
  // aside …) goes to the journal with its priority.
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  // --help and --version wherever an option may stand, but not as the text of
  // a name the destinations command is given.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0 && (arguments[i - 1] == "--name" || arguments[i - 1] == "--panel-name")) continue;
    if (i >= 2 && arguments[0] == "destinations" && arguments[1] == "rename" && i == 3) continue;
    brevock::StandardOption option = brevock::StandardOptionOf(arguments[i]);
    if (option != brevock::StandardOption::kNone) return brevock::Answer(scanreceiver::kUsage, option);
  }
  if (arguments.empty()) return scanreceiver::Serve();
  if (arguments[0] == "destinations") {
    return scanreceiver::RunDestinationsCommand(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
                                                stdout, stderr);
  }
  if (arguments[0] == "cancel") {
    if (arguments.size() > 1)
      return brevock::BadUsage(scanreceiver::kUsage, "cancel takes nothing more: " + arguments[1]);
    return scanreceiver::SendCancel(stdout, stderr);
  }
  if (arguments[0].starts_with("-")) return brevock::BadUsage(scanreceiver::kUsage, "unknown option " + arguments[0]);
  return brevock::BadUsage(scanreceiver::kUsage, "unknown command " + arguments[0]);
}
