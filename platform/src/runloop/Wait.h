// Waiting on descriptors, the one way the layer does it: a Deadline says when
// a wait gives up, WaitFor waits a moment on one or a few descriptors (poll;
// it needs no descriptor of its own, so it still works when the process has
// none left), and a DescriptorSet is a lasting set waited on as a whole (an
// epoll set: each run-loop mode keeps one, and so does a message port, whose
// set a run-loop watch then watches).
//
// Like the system calls behind them, the waits return -1 with errno on
// failure, EINTR included: each caller decides whether an interrupted wait
// is waited again.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "base/UniqueFd.h"

namespace platform {

// When a wait has to end.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline Now() { return Deadline(Clock::now()); }
  static Deadline Never() {
    Deadline deadline(Clock::time_point{});
    deadline.never_ = true;
    return deadline;
  }
  // seconds from now: none (or not a number) is now, and 1e9 seconds or more
  // (about thirty years) is never.
  static Deadline AfterSeconds(double seconds);
  static Deadline After(std::chrono::milliseconds delay) { return Deadline(Clock::now() + delay); }

  // The poll or epoll_wait timeout that sleeps until the deadline: -1 for
  // never, rounded up so that a wait never ends before its time.
  int TimeoutMs() const;
  bool Expired() const { return !never_ && Clock::now() >= at_; }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
  bool never_ = false;
};

// Waits until fd reports one of events (POLLIN, POLLOUT, …; hang-ups and
// errors are always reported) or the deadline passes. Returns the events that
// came, 0 when the deadline passed first, or -1 with errno.
int WaitFor(int fd, short events, const Deadline& deadline);

// The same for several descriptors at once, each entry's revents filled in;
// entries with a negative descriptor are left out. Returns how many entries
// have events, 0 when the deadline passed first, or -1 with errno.
int WaitFor(std::span<pollfd> fds, const Deadline& deadline);

// A lasting set of descriptors, each tagged with a token, waited on together
// for readability (level-triggered). The set's own descriptor turns readable
// while one of its members is, so a set can itself be watched or waited on.
// Members are borrowed: each stays open while it is in the set.
class DescriptorSet {
 public:
  // No set at all; Create makes one.
  DescriptorSet() = default;
  // An empty set; check valid(), as the kernel may refuse one.
  static DescriptorSet Create();

  bool valid() const { return set_.valid(); }
  int fd() const { return set_.get(); }
  // Gives the set back to the kernel; the members stay open.
  void Close() { set_.Reset(); }

  // Whether the kernel took fd into the set (it refuses a descriptor twice).
  bool Add(int fd, uint64_t token);
  bool Remove(int fd);
  // Waits until members are ready or the deadline passes and puts the tokens
  // of up to tokens.size() ready members into tokens. Returns their number, 0
  // when the deadline passed first, or -1 with errno.
  int Wait(std::span<uint64_t> tokens, const Deadline& deadline);

 private:
  explicit DescriptorSet(int fd) : set_(fd) {}
  UniqueFd set_;
};

}  // namespace platform
