// Desktop notifications through the freedesktop Notifications service on the
// session bus (org.freedesktop.Notifications), reached with GIO. Without a
// session bus, or without a notification service on it, every call does
// nothing and says so through its result: the receiver still scans and logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace scanreceiver {

struct Notification {
  std::string summary;       // one short line: "Scanning…", "Scan saved", "Scan failed"
  std::string body;          // the detail: the saved path, or the reason it failed
  std::string imagePath;     // a PNG to show (the scan's thumbnail), or ""
  int progressPercent = -1;  // 0-100 while a scan runs, -1 when not a progress notice
  bool critical = false;     // failures are critical, everything else normal urgency
};

// One connection to the session bus, made on first use. Used from one thread.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the notification, replacing the one with that id when replacesId is
  // not 0 (progress updates replace the "Scanning…" notice). Returns the id the
  // service gave it, or 0 when none could be shown. Never waits more than a
  // short bounded time for the service.
  uint32_t Notify(const Notification& notification, uint32_t replacesId = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace scanreceiver
