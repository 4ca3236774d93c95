// Offers a PNG on the desktop clipboard through scanclipboard, a program of
// its own that serves it from a detached process.
//
// The PNG goes to the server in a sealed memory file, so the caller's file may
// go as soon as this returns. The server reports on a pipe (its descriptor 3)
// whether it took the clipboard: "pid N" from the process started here, which
// forks the serving process and ends at once, then "ok" or "error REASON"
// from the serving process. Waiting for that report is bounded; a server that
// does not report in time is ended.
#include "desktop/Clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"

namespace scanreceiver {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// Long enough for a loaded machine to start the server and for the display
// to answer it; a display that takes longer is as good as none.
constexpr auto kReportTimeout = std::chrono::seconds(10);
constexpr int kStatusFd = 3;
constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IsExecutable(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The server program: named by SCANRECEIVER_CLIPBOARD_SERVER (tests, and
// installs laid out by hand), else beside the running program, else where the
// install puts it.
std::string ServerProgram() {
  if (const char* named = std::getenv("SCANRECEIVER_CLIPBOARD_SERVER"); named != nullptr && *named == '/') {
    return IsExecutable(named) ? named : std::string();
  }
  std::array<char, 4096> self{};
  ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length > 0) {
    std::string path(self.data(), static_cast<size_t>(length));
    std::string beside = path.substr(0, path.rfind('/') + 1) + "scanclipboard";
    if (IsExecutable(beside)) return beside;
  }
  return IsExecutable(SCANCLIPBOARD_INSTALLED_PATH) ? SCANCLIPBOARD_INSTALLED_PATH : std::string();
}

std::string ErrnoText(int error) { return std::strerror(error); }

// The PNG file's bytes in a sealed memory file, at offset 0; or the reason.
UniqueFd CopyToMemoryFile(const std::string& path, std::string* reason) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    *reason = "cannot read " + path + ": " + ErrnoText(errno);
    return UniqueFd();
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *reason = "cannot read " + path + ": not a regular file";
    return UniqueFd();
  }
  std::array<unsigned char, kPngSignature.size()> head{};
  if (pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) || head != kPngSignature) {
    *reason = path + " is not a PNG file";
    return UniqueFd();
  }
  UniqueFd memory(memfd_create("scanclipboard-png", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory.valid()) {
    *reason = "cannot hold the image for the clipboard: " + ErrnoText(errno);
    return UniqueFd();
  }
  off_t offset = 0;
  while (offset < info.st_size) {
    ssize_t sent = sendfile(memory.get(), file.get(), &offset, static_cast<size_t>(info.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      *reason = "cannot read " + path + (sent < 0 ? ": " + ErrnoText(errno) : std::string(": it was cut short"));
      return UniqueFd();
    }
  }
  fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  lseek(memory.get(), 0, SEEK_SET);
  return memory;
}

// Starts the server with the image as its standard input and the report pipe
// as descriptor 3. It gets nothing else of this process: not its standard
// output or error (which may be the journal, held open), not any other
// descriptor, not its signal mask; and it starts a session of its own.
std::optional<pid_t> SpawnServer(const std::string& program, int imageFd, int statusFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, imageFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, statusFd, kStatusFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kStatusFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string argument0 = program;
  char* argv[] = {argument0.data(), nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  return pid;
}

// Reaps the started process, which ends as soon as it has forked the server;
// ended by force when it does not.
void Reap(pid_t pid, Clock::time_point deadline) {
  while (true) {
    pid_t done = waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads the report up to its final line ("ok" or "error …"), the end of the
// pipe, or the deadline. servingPid is set from the "pid N" line. After the
// final line it waits for the pipe's end too (within the deadline), so that
// the server has let go of the pipe, as of every descriptor of ours, by the
// time the offer returns.
std::optional<std::string> ReadReport(int fd, Clock::time_point deadline, pid_t* servingPid) {
  std::string text;
  std::optional<std::string> final;
  while (true) {
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
      std::string line = text.substr(0, end);
      text.erase(0, end + 1);
      if (line.rfind("pid ", 0) == 0) {
        int pid = 0;
        auto [last, error] = std::from_chars(line.data() + 4, line.data() + line.size(), pid);
        if (error == std::errc() && last == line.data() + line.size() && pid > 1) *servingPid = pid;
      } else if (!final && (line == "ok" || line.rfind("error ", 0) == 0)) {
        final = line;
      }
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return final;
    pollfd watch{fd, POLLIN, 0};
    int ready = poll(&watch, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return final;
    char buffer[512];
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // The pipe's end: with no final line, the server ended without a word.
    if (count <= 0) return final ? *final : std::string();
    text.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

std::string OfferPngOnClipboard(const std::string& pngPath) {
  std::string program = ServerProgram();
  if (program.empty()) return "the clipboard server scanclipboard is not installed";
  std::string reason;
  UniqueFd image = CopyToMemoryFile(pngPath, &reason);
  if (!image.valid()) return reason;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "cannot start the clipboard server: " + ErrnoText(errno);
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);

  std::optional<pid_t> started = SpawnServer(program, image.get(), reportWrite.get());
  if (!started) return "cannot start the clipboard server " + program;
  // From here the pipe's end comes when every server process has let go of it.
  reportWrite.Reset();
  image.Reset();
  Clock::time_point deadline = Clock::now() + kReportTimeout;
  pid_t servingPid = -1;
  std::optional<std::string> report = ReadReport(reportRead.get(), deadline, &servingPid);
  Reap(*started, deadline);
  if (!report) {
    if (servingPid > 0) kill(servingPid, SIGKILL);
    return "the clipboard server did not answer in time";
  }
  if (*report == "ok") return std::string();
  if (report->empty()) return "the clipboard server ended without serving the clipboard";
  return report->substr(std::strlen("error "));
}

}  // namespace scanreceiver
