// scanclipboard: serves one PNG on the desktop clipboard as image/png until
// another program takes the clipboard or the display goes away.
//
//   scanclipboard < image.png 3> report
//
// The scan receiver starts it with the image on standard input and a pipe as
// descriptor 3. The started process forks the one that serves, writes
// "pid N" (the serving process) on the pipe and ends, so that the receiver
// never has a child to reap later. The serving process leaves the receiver's
// session and working directory, takes the clipboard and writes "ok", or
// "error REASON" when it cannot, and closes the pipe.
//
// On Wayland (WAYLAND_DISPLAY set, and wl-copy installed) wl-copy serves the
// clipboard; otherwise the X display that DISPLAY names is served here.
//
// It takes no arguments but --help and --version; any other, or no pipe as
// descriptor 3, is bad usage (status 2).
#include <brevock/CommandLine.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "WaylandClipboard.h"
#include "X11Clipboard.h"
#include "base/WriteAll.h"

namespace {

constexpr int kReportFd = 3;

// Writes the final report line and lets go of the pipe.
void Report(const std::string& reason) {
  std::string line = reason.empty() ? std::string("ok\n") : "error " + reason + "\n";
  platform::WriteAll(kReportFd, line.data(), line.size());
  close(kReportFd);
}

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The image on standard input: mapped when it is a file (the receiver's
// memory file), read whole from a pipe otherwise.
class Image {
 public:
  bool Load(int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* address = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (address == MAP_FAILED) return false;
      mapped_ = {static_cast<const uint8_t*>(address), static_cast<size_t>(info.st_size)};
      return true;
    }
    uint8_t buffer[65536];
    while (true) {
      ssize_t count = read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return false;
      if (count == 0) return !read_.empty();
      read_.insert(read_.end(), buffer, buffer + count);
    }
  }
  ~Image() {
    if (!mapped_.empty()) munmap(const_cast<uint8_t*>(mapped_.data()), mapped_.size());
  }

  std::span<const uint8_t> bytes() const { return mapped_.empty() ? std::span<const uint8_t>(read_) : mapped_; }

 private:
  std::span<const uint8_t> mapped_;
  std::vector<uint8_t> read_;
};

constexpr brevock::Usage kUsage{
    "scanclipboard", "usage: scanclipboard < IMAGE.png 3> REPORT\n",
    "Serves one PNG image on the desktop clipboard as image/png until another program takes the\n"
    "clipboard or the display goes away. The scan receiver starts it; it is not meant to be run by\n"
    "hand. The started process writes \"pid N\" (the serving process) on descriptor 3 and ends; the\n"
    "serving process writes \"ok\", or \"error REASON\", and closes it.\n"
    "\n"
    "  --help      print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Environment: WAYLAND_DISPLAY (served by wl-copy when it is installed), DISPLAY (served here).\n"
    "Exit status: 0 started (or served until replaced); 1 it could not serve; 2 bad usage.\n"};

int Serve() {
  // Under Xwayland both clipboards are kept in step by the compositor, so the
  // X display does when wl-copy is missing.
  if (Set("WAYLAND_DISPLAY") && (scanclipboard::WlCopyInstalled() || !Set("DISPLAY"))) {
    if (!scanclipboard::WlCopyInstalled()) {
      Report("the Wayland clipboard needs wl-copy (Debian package wl-clipboard), which is not installed");
      return 1;
    }
    std::string reason = scanclipboard::OfferOnWayland(STDIN_FILENO);
    Report(reason);
    return reason.empty() ? 0 : 1;
  }
  if (!Set("DISPLAY")) {
    Report("no display: neither WAYLAND_DISPLAY nor DISPLAY is set");
    return 1;
  }
  Image image;
  if (!image.Load(STDIN_FILENO)) {
    Report("cannot read the image");
    return 1;
  }
  scanclipboard::X11Clipboard clipboard(image.bytes());
  std::string reason = clipboard.Take();
  Report(reason);
  if (!reason.empty()) return 1;
  clipboard.Serve();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::span<char* const> arguments = brevock::ArgumentsOf(argc, argv);
  if (std::optional<int> answered = brevock::AnswerStandardOptions(kUsage, arguments)) return *answered;
  if (!arguments.empty()) {
    std::string argument = arguments[0];
    return brevock::BadUsage(kUsage,
                             (argument.starts_with("-") ? "unknown option " : "unexpected argument ") + argument);
  }
  if (fcntl(kReportFd, F_GETFD) < 0) return brevock::BadUsage(kUsage, "descriptor 3 (the report pipe) is not open");
  pid_t server = fork();
  if (server < 0) {
    Report(std::string("cannot start the clipboard server: ") + std::strerror(errno));
    return 1;
  }
  if (server > 0) {
    std::string line = "pid " + std::to_string(server) + "\n";
    platform::WriteAll(kReportFd, line.data(), line.size());
    return 0;
  }
  // The serving process belongs to no terminal or session of the caller and
  // holds no directory that someone may want to unmount.
  setsid();
  if (chdir("/") != 0) {
    Report("cannot leave the working directory");
    return 1;
  }
  // A requestor that goes away mid-transfer must not end the server.
  signal(SIGPIPE, SIG_IGN);
  return Serve();
}
