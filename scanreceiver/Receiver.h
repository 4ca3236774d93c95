// The receiver: takes the events addressed to the Kestrio application on the
// main thread's run loop and scans on a worker thread of its own, so that
// events keep being taken while a scan runs. Scan requests wait in order in a
// bounded queue; one beyond the bound is refused with a notice.
#pragma once

#include <Carbon/Carbon.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Feedback.h"
#include "ScanRequest.h"

namespace scanreceiver {

// The receiver's own events, which `scanreceiver cancel` sends.
inline constexpr AEEventClass kReceiverEventClass = 0x53526376;  // 'SRcv'
inline constexpr AEEventID kCancelEvent = 0x636E636C;            // 'cncl'

class SaneSession;

class Receiver {
 public:
  explicit Receiver(Feedback& feedback);
  ~Receiver();  // stops the worker (cancelling a running scan) and joins it
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Installs the event handlers and starts the worker.
  void Start();
  // Handles one event (from the run loop).
  void HandleEvent(const AppleEvent* event);

 private:
  void Enqueue(ScanRequest request);
  void CancelCurrent();
  void ReportState();
  void WorkerLoop();
  void Process(const ScanRequest& request);

  Feedback& feedback_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ScanRequest> waiting_;
  bool stopping_ = false;
  bool scanning_ = false;
  uint64_t lastNumber_ = 0;
  std::atomic<bool> cancel_{false};
  std::unique_ptr<SaneSession> session_;  // the worker's alone
  std::thread worker_;
};

// Serves until SIGTERM or SIGINT: the program's default command. When another
// receiver already runs, hands it this process's launch event and returns.
int Serve();

// `scanreceiver cancel`: asks the running receiver to cancel its scan.
int SendCancel(FILE* out, FILE* err);

}  // namespace scanreceiver
