// What a user sees of the receiver, in one place: desktop notifications and
// the clipboard (through the desktop interface in desktop/), and one journal
// line on standard error for every outcome ("<N>" priority prefix).
//
// Notifications are shown from a thread of their own, in order, so that
// neither the run loop nor a running scan waits for the notification service;
// a progress notice that a newer one overtakes before it is shown is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace scanreceiver {

class Feedback {
 public:
  Feedback();
  ~Feedback();  // shows what is still queued, then stops the notice thread
  Feedback(const Feedback&) = delete;
  Feedback& operator=(const Feedback&) = delete;

  // One journal line ("<priority>scanreceiver: line"); priorities as in
  // platform/Diagnostics.h. Any thread.
  static void Log(int priority, const std::string& line);
  // One JSON line in the event record (SCANRECEIVER_EVENT_LOG), when one is
  // kept: kind, the request's number, a CLOCK_MONOTONIC time, and the fields
  // given as ready JSON text (",\"path\":\"…\"" …). Any thread.
  static void Record(const std::string& kind, uint64_t request, const std::string& fields = "");
  static std::string JsonString(const std::string& text);

  // Notices about one scan; a later one replaces the earlier on the desktop.
  void Started(uint64_t request, const std::string& body);
  void Progress(uint64_t request, int percent);
  void Done(uint64_t request, const std::string& summary, const std::string& body, const std::string& thumbnail);
  void Failed(uint64_t request, const std::string& reason);
  // A scan the user cancelled (at the scanner or with `scanreceiver cancel`):
  // no alarm, as nothing went wrong.
  void Cancelled(uint64_t request, const std::string& reason);
  // A notice of its own (a refused request, the receiver's state …).
  void Notice(const std::string& summary, const std::string& body, bool critical);

  // Offers the PNG on the desktop clipboard; "" when offered, else why not.
  static std::string OfferOnClipboard(const std::string& pngPath);

 private:
  struct Item {
    uint64_t request = 0;  // 0: not about a scan
    std::string summary;
    std::string body;
    std::string image;
    int percent = -1;
    bool critical = false;
    bool last = false;  // the scan's last notice: its id is forgotten after it
  };
  void Post(Item item);
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace scanreceiver
