/*
 * Turns a time limit into the millisecond timeouts of poll and epoll, and wraps both calls. A
 * Deadline is a fixed point in time, so repeated waits on it share one limit.
 */
#include "runloop/Wait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <climits>

namespace platform {

Deadline Deadline::AfterSeconds(double seconds) {
  // The negated test also sends NaN to Now.
  if (!(seconds > 0)) return Now();
  // The run loop's 1.0e10 seconds would be 1e19 nanoseconds, too many for a signed 64-bit count,
  // so it becomes Never.
  if (seconds >= 1.0e9) return Never();
  return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

int Deadline::TimeoutMs() const {
  if (never_) return -1;
  auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounds up: 0.3 ms left gives 1, where 0 would make callers spin until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

int WaitFor(int fd, short events, const Deadline& deadline) {
  pollfd watched{fd, events, 0};
  int ready = WaitFor(std::span<pollfd>(&watched, 1), deadline);
  return ready > 0 ? watched.revents : ready;
}

int WaitFor(std::span<pollfd> fds, const Deadline& deadline) {
  return poll(fds.data(), fds.size(), deadline.TimeoutMs());
}

DescriptorSet DescriptorSet::Create() { return DescriptorSet(epoll_create1(EPOLL_CLOEXEC)); }

bool DescriptorSet::Add(int fd, uint64_t token) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  return epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool DescriptorSet::Remove(int fd) { return epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0; }

int DescriptorSet::Wait(std::span<uint64_t> tokens, const Deadline& deadline) {
  constexpr size_t kBatch = 16;
  std::array<epoll_event, kBatch> events;
  const int count =
      epoll_wait(set_.get(), events.data(), static_cast<int>(std::min(tokens.size(), kBatch)), deadline.TimeoutMs());
  // On a timeout or error count is 0 or -1, and tokens stays untouched.
  for (int i = 0; i < count; ++i) tokens[static_cast<size_t>(i)] = events[static_cast<size_t>(i)].data.u64;
  return count;
}

}  // namespace platform
