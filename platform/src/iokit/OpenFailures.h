// A device that cannot be opened is reported once per attachment: a device
// that refuses keeps refusing, and an owner may try it more than once while
// it stays attached. A backend keeps one of these.
#pragma once

#include <mutex>
#include <string>

#include "base/Diagnostics.h"
#include "iokit/Backend.h"

namespace platform::iokit {

class OpenFailures {
 public:
  void Tell(const DeviceRecord& device, const std::string& message) {
    {
      std::lock_guard lock(mutex_);
      if (device.key == lastKey_) return;
      lastKey_ = device.key;
    }
    Diagnose(kPlatformPriorityError, message);
  }

 private:
  std::mutex mutex_;
  std::string lastKey_;  // the attachment reported last
};

}  // namespace platform::iokit
