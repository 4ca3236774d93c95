#include "WaylandClipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace scanclipboard {
namespace {

using Clock = std::chrono::steady_clock;

// wl-copy ends once the compositor has handed it the clipboard (its serving
// process goes on alone); the receiver waits a little longer for this
// program's own report.
constexpr auto kTakeTimeout = std::chrono::seconds(8);

// The first line wl-copy wrote on its standard error, for the report.
std::string FirstLine(int fd) {
  char buffer[512];
  ssize_t count = pread(fd, buffer, sizeof buffer, 0);
  std::string text(buffer, count > 0 ? static_cast<size_t>(count) : 0);
  text = text.substr(0, text.find('\n'));
  return text;
}

}  // namespace

bool WlCopyInstalled() { return access(kWlCopy, X_OK) == 0; }

std::string OfferOnWayland(int imageFd) {
  // wl-copy's serving process keeps its standard error; a memory file of its
  // own holds what it writes, rather than a pipe to a reader that leaves.
  int errors = memfd_create("wl-copy-errors", MFD_CLOEXEC);
  if (errors < 0) return "cannot start wl-copy";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, imageFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char program[] = "wl-copy";
  char typeOption[] = "--type";
  char type[] = "image/png";
  char* argv[] = {program, typeOption, type, nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, kWlCopy, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    close(errors);
    return std::string("cannot start ") + kWlCopy;
  }

  Clock::time_point deadline = Clock::now() + kTakeTimeout;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      close(errors);
      return "lost track of wl-copy";
    }
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
      close(errors);
      return "the Wayland compositor did not hand the clipboard to wl-copy in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string message = FirstLine(errors);
  close(errors);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
  return "wl-copy could not take the Wayland clipboard" + (message.empty() ? std::string() : ": " + message);
}

}  // namespace scanclipboard
