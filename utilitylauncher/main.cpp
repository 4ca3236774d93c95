#include <Cocoa/Cocoa.h>
#include <platform/Diagnostics.h>

#include <brevock/CommandLine.h>

#include <string>

namespace {

constexpr brevock::Usage kUsage{
    "utilitylauncher", "usage: utilitylauncher [--help | --version]\n",
    "Starts the Brevock Printer Utility for the Z417-Z619 series, or brings it to the front and\n"
    "un-minimises its window when it runs already; when the utility is not installed it says so in\n"
    "an alert (a window when a display is there, else a message on standard error). It then quits.\n"
    "\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "It takes no other arguments. Run from its bundle, utilitylauncher.app/Contents/MacOS/.\n"
    "\n"
    "Environment: PLATFORM_ROOT (the system root; default the one the install brings,\n"
    "PREFIX/lib/brevock/root), PLATFORM_RUNTIME_DIR, DISPLAY,\n"
    "WAYLAND_DISPLAY, LANG and LC_MESSAGES (the alert's language).\n"
    "Exit status: 0 when it has done its work or shown the alert; 2 for bad usage.\n"};

}  // namespace

int main(int argc, char* argv[]) {
  // Failures of the layer that no result carries (an unusable runtime
  // directory, where the process table lives) go to standard error.
  PlatformSetDiagnosticHandler(PlatformWriteDiagnosticToStderr, nullptr);
  // The command line is settled before the application exists, so that
  // --help or a mistyped option starts no utility and shows no window.
  std::span<char* const> arguments = brevock::ArgumentsOf(argc, argv);
  if (std::optional<int> answered = brevock::AnswerStandardOptions(kUsage, arguments)) return *answered;
  if (!arguments.empty()) {
    std::string argument = arguments[0];
    return brevock::BadUsage(kUsage,
                             (argument.starts_with("-") ? "unknown option " : "unexpected argument ") + argument);
  }
  return NSApplicationMain(argc, argv);
}
