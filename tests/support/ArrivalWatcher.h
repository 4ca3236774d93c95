// An IOKit client that handles device arrivals as the daemon's watcher does:
// a first-match notification for the panel in the calling thread's run loop;
// each device it hands out is watched for its removal and given back at
// once, and the interest notification is given back when the device goes.
// For tests that the layer keeps nothing of devices that came and went.
#pragma once

#include <IOKit/IOKitLib.h>

#include <vector>

namespace testing_support {

class ArrivalWatcher {
 public:
  // Registers and takes the devices attached already. Check started().
  ArrivalWatcher();
  // Gives back everything it holds.
  ~ArrivalWatcher();
  ArrivalWatcher(const ArrivalWatcher&) = delete;
  ArrivalWatcher& operator=(const ArrivalWatcher&) = delete;

  bool started() const { return matchIterator_ != 0; }
  // Devices handed out so far, and removals heard so far.
  int arrivals() const { return arrivals_; }
  int removals() const { return removals_; }

 private:
  static void OnMatch(void* refcon, io_iterator_t iterator);
  static void OnInterest(void* refcon, io_service_t service, natural_t message, void* argument);

  mach_port_t master_ = 0;
  IONotificationPortRef port_ = nullptr;
  io_iterator_t matchIterator_ = 0;
  std::vector<io_object_t> interests_;
  int arrivals_ = 0;
  int removals_ = 0;
};

}  // namespace testing_support
