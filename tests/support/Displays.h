// Desktop displays of a test's own, and the detached processes a test starts
// on them without being their parent.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace testing_support {

// An X server for one test: Xvfb on a display number it picks itself, without
// TCP. Stopped with SIGTERM, so that it removes its lock file and socket.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay() { Stop(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ready() const { return !name_.empty(); }
  // The DISPLAY value (":N").
  const std::string& name() const { return name_; }
  void Stop();

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

// A Wayland compositor for one test: weston on its X11 backend, in an Xvfb of
// its own. (Weston's headless backend has no seat, and without a seat no
// client may take the clipboard.) Its socket is made in runtimeDir, which
// weston needs as XDG_RUNTIME_DIR.
class WaylandCompositor {
 public:
  explicit WaylandCompositor(const std::string& runtimeDir);
  ~WaylandCompositor() { Stop(); }
  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;

  bool ready() const { return ready_; }
  // The WAYLAND_DISPLAY value: the socket's full path.
  std::string display() const { return runtimeDir_ + "/" + kSocket; }
  // XDG_RUNTIME_DIR and WAYLAND_DISPLAY for a client.
  std::vector<std::string> Environment() const;
  void Stop();

 private:
  static constexpr const char* kSocket = "wayland-test";
  std::string runtimeDir_;
  VirtualDisplay x_;
  std::unique_ptr<ChildProcess> weston_;
  bool ready_ = false;
};

// The live processes (zombies left out) that run the program and whose
// environment holds the entry ("NAME=value"): the detached ones that a test
// started without being their parent.
std::vector<pid_t> ProcessesOf(const std::string& program, const std::string& environmentEntry);

// Whether the process has ended (a zombie that init has not reaped yet counts
// as ended).
bool ProcessEnded(pid_t pid);

bool Installed(const std::string& program);

}  // namespace testing_support
