#include <Cocoa/Cocoa.h>
#include <platform/Diagnostics.h>

int main(int argc, char* argv[]) {
  // Failures of the layer that no result carries (an unusable runtime
  // directory, where the process table lives) go to standard error.
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  return NSApplicationMain(argc, argv);
}
