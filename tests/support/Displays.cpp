/*
 * Starts display servers as child processes and finds detached processes through /proc. The
 * compositor draws into an X server of its own, so it starts after that server and stops before
 * it. A program that is not installed leaves the object not ready without a test failure, while
 * one that is installed but does not come up records a failure.
 */
#include "Displays.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "Sandbox.h"

namespace testing_support {
namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// An empty pointer is accepted, so an explicit Stop followed by the destructor's is harmless.
void StopGently(std::unique_ptr<ChildProcess>& process) {
  if (!process) return;
  process->Signal(SIGTERM);
  process->Wait(std::chrono::seconds(10));
  process.reset();  // kills what did not end
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  if (!Installed("/usr/bin/Xvfb")) return;
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  // Xvfb names the display it took on standard output once it serves it.
  if (WaitUntil([&] { return server_->Stdout().find('\n') != std::string::npos; }, std::chrono::seconds(30))) {
    // Output of 99 and a line end becomes :99. Until this is set, ready() stays false.
    name_ = ":" + Trimmed(server_->Stdout());
  } else {
    ADD_FAILURE() << "Xvfb did not start: " << server_->Stderr();
  }
}

void VirtualDisplay::Stop() {
  StopGently(server_);
  name_.clear();
}

WaylandCompositor::WaylandCompositor(const std::string& runtimeDir) : runtimeDir_(runtimeDir) {
  // The X server member is already constructed here, because members are initialised before the
  // constructor's body runs.
  if (!Installed("/usr/bin/weston") || !x_.ready()) return;
  chmod(runtimeDir_.c_str(), 0700);
  // The kiosk shell gives a new window the keyboard focus at once, which a
  // client needs before the compositor lets it take the clipboard; pixman
  // draws without a GPU.
  weston_ = std::make_unique<ChildProcess>(
      "/usr/bin/weston",
      std::vector<std::string>{"--backend=x11-backend.so", "--shell=kiosk-shell.so", "--use-pixman", "--no-config",
                               "--idle-time=0", "--socket=" + std::string(kSocket)},
      std::vector<std::string>{"DISPLAY=" + x_.name(), "XDG_RUNTIME_DIR=" + runtimeDir_});
  ready_ = WaitUntil(
      [&] {
        // The path must be a socket; any other file of that name does not count as ready.
        struct stat info {};
        return stat(display().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
      },
      std::chrono::seconds(30));
  if (!ready_) ADD_FAILURE() << "weston did not start: " << weston_->Stderr();
}

std::vector<std::string> WaylandCompositor::Environment() const {
  return {"XDG_RUNTIME_DIR=" + runtimeDir_, "WAYLAND_DISPLAY=" + display()};
}

void WaylandCompositor::Stop() {
  // Weston is a client of the X server, so it has to end while that server still runs.
  StopGently(weston_);
  x_.Stop();
  ready_ = false;
}

std::vector<pid_t> ProcessesOf(const std::string& program, const std::string& environmentEntry) {
  std::vector<pid_t> found;
  std::error_code error;
  // The exe links in /proc hold resolved paths, so symbolic links in the wanted path are resolved
  // before comparing.
  std::string wanted = std::filesystem::weakly_canonical(program, error).string();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not process ids, such as self, which parses as 0.
    if (pid <= 0 || *end != '\0') continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::array<char, 4096> exe{};
    ssize_t length = readlink((base + "/exe").c_str(), exe.data(), exe.size() - 1);
    if (length <= 0 || std::string(exe.data(), static_cast<size_t>(length)) != wanted) continue;
    std::string environment = ReadFile(base + "/environ");
    // Entries in environ are separated by null bytes. With one on each side, A=1 matches neither
    // A=12 nor BA=1; the extra one put before the environment lets its first entry match too.
    std::string needle = std::string(1, '\0') + environmentEntry + std::string(1, '\0');
    if ((std::string(1, '\0') + environment).find(needle) == std::string::npos) continue;
    if (!ProcessEnded(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool ProcessEnded(pid_t pid) {
  // Signal 0 delivers nothing and only tests the process id.
  if (kill(pid, 0) != 0) return true;
  // "PID (name) STATE …": the state follows the last parenthesis.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A program's name may itself hold parentheses: in 12 (a) b) Z the last one leads to the state
  // Z. Text without one, as when the process has just gone, counts as ended.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool Installed(const std::string& program) { return access(program.c_str(), X_OK) == 0; }

}  // namespace testing_support
