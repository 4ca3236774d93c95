// Scanning through SANE (libsane's C API). Every SANE call is made on the one
// thread that owns the session: the standard does not promise that backends
// may be entered from two threads, and the scan worker is that thread.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DeviceChoice.h"
#include "ImageWriter.h"
#include "Settings.h"

namespace scanreceiver {

struct ScanJob {
  std::string device;            // SANE device name
  long dpi = 300;                // wanted; the device's nearest allowed value is used
  std::string mode = "Color";    // wanted; see MatchMode
  std::optional<ScanArea> area;  // none: the device's own scan area
};

// What a scan tells as it goes; called on the scanning thread.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  // The device accepted the settings and started: the image's size is known.
  virtual void Started(const ImageFormat& format, const std::string& mode) = 0;
  virtual void FirstLine() = 0;
  virtual void Progress(int percent) = 0;
  // A setting the device could not take as asked (a mode it lacks …).
  virtual void Note(const std::string& line) = 0;
};

struct ScanResult {
  bool ok = false;
  bool cancelled = false;
  std::string error;  // for the user, when not ok
  ImageFormat format;
};

class SaneSession {
 public:
  SaneSession();
  ~SaneSession();
  SaneSession(const SaneSession&) = delete;
  SaneSession& operator=(const SaneSession&) = delete;

  // "" when SANE started, else why not.
  const std::string& Problem() const { return problem_; }

  // The devices SANE knows; with localOnly, those attached to this machine.
  std::vector<DeviceInfo> ListDevices(bool localOnly);

  // Opens the device, applies the job, and streams every row (in the writers'
  // normal form) to each sink in turn. Sinks are begun here but not finished:
  // the caller finishes them when the result is ok. Cancelling (the flag set
  // from another thread) stops the scan at the next piece of data.
  ScanResult Scan(const ScanJob& job, std::span<RowSink* const> sinks, const std::atomic<bool>& cancel,
                  ScanObserver& observer);

 private:
  std::string problem_;
  bool started_ = false;
};

}  // namespace scanreceiver
