/*
 * Packs scan events into desktop notices, journal lines and JSON event records. The notice methods
 * only fill an Item for Post, which queues it under mutex_ and signals wake_; the loop in Run, on
 * thread_, takes items out in order and makes the calls to the Notifier. Log, Record and
 * OfferOnClipboard bypass the queue and work in the calling thread.
 */
#include "Feedback.h"

#include <fcntl.h>
#include <platform/Diagnostics.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "desktop/Clipboard.h"
#include "desktop/Notifier.h"

namespace scanreceiver {

// thread_ is the last member declared, so the mutex, the condition and the queue exist before Run
// can touch them.
Feedback::Feedback() : thread_([this] { Run(); }) {}

Feedback::~Feedback() {
  {
    // Setting the flag under the mutex keeps Run from testing its wait condition just before the
    // change and then missing the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Feedback::Log(int priority, const std::string& line) {
  PlatformWriteDiagnosticToStderr(priority, ("scanreceiver: " + line).c_str(), nullptr);
}

std::string Feedback::JsonString(const std::string& text) {
  std::string json = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          json += escaped;
        } else {
          json += c;
        }
    }
  }
  return json + "\"";
}

void Feedback::Record(const std::string& kind, uint64_t request, const std::string& fields) {
  const char* path = std::getenv("SCANRECEIVER_EVENT_LOG");
  if (path == nullptr || path[0] == '\0') return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char time[48];
  // Dividing by 1000 leaves microseconds, padded to six digits: 5 s and 42000 ns give 5.000042.
  std::snprintf(time, sizeof time, "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  std::string line = "{\"kind\":" + JsonString(kind) + ",\"pid\":" + std::to_string(getpid()) +
                     ",\"request\":" + std::to_string(request) + ",\"time\":" + time + fields + "}\n";
  // One write of the whole line, appended, so that lines of two threads or
  // processes never mix.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

void Feedback::Started(uint64_t request, const std::string& body) {
  // A percent of 0, not -1, lets Post drop this notice too when a newer one of the scan overtakes
  // it.
  Post({request, "Scanning…", body, "", 0, false, false});
}

void Feedback::Progress(uint64_t request, int percent) {
  Post({request, "Scanning…", std::to_string(percent) + "% scanned", "", percent, false, false});
}

void Feedback::Done(uint64_t request, const std::string& summary, const std::string& body,
                    const std::string& thumbnail) {
  Post({request, summary, body, thumbnail, -1, false, true});
}

void Feedback::Failed(uint64_t request, const std::string& reason) {
  Post({request, "Scan failed", reason, "", -1, true, true});
}

void Feedback::Cancelled(uint64_t request, const std::string& reason) {
  Post({request, "Scan cancelled", reason, "", -1, false, true});
}

void Feedback::Notice(const std::string& summary, const std::string& body, bool critical) {
  Post({0, summary, body, "", -1, critical, false});
}

std::string Feedback::OfferOnClipboard(const std::string& pngPath) { return OfferPngOnClipboard(pngPath); }

void Feedback::Post(Item item) {
  {
    std::lock_guard lock(mutex_);
    // A progress notice still waiting is out of date once another notice of
    // the same scan comes.
    if (item.request != 0) {
      std::erase_if(items_, [&](const Item& queued) { return queued.request == item.request && queued.percent >= 0; });
    }
    items_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void Feedback::Run() {
  Notifier notifier;
  std::map<uint64_t, uint32_t> shown;  // request → the id of its notice on the desktop
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    // An empty queue here means stopping_ is set, so what was queued is shown before the thread
    // ends.
    if (items_.empty()) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    // The lock is released during the desktop call, so that Post does not wait for it.
    lock.unlock();
    Notification notification{item.summary, item.body, item.image, item.percent, item.critical};
    uint32_t replaces = item.request != 0 && shown.contains(item.request) ? shown[item.request] : 0;
    uint32_t id = notifier.Notify(notification, replaces);
    if (item.request != 0) {
      if (item.last) {
        shown.erase(item.request);
      } else if (id != 0) {
        // An id of 0 is not stored: the next notice then still replaces the last one that got an
        // id.
        shown[item.request] = id;
      }
    }
    lock.lock();
  }
}

}  // namespace scanreceiver
