/*
 * Decides whether a named call should fail, from a set filled by PLATFORM_FAIL and changed by the
 * two setters. The environment is read at most once, before the first query or change. The names
 * are guarded by the mutex, while the flag any mirrors "set not empty" so that queries normally
 * skip the lock.
 */
#include "base/Fail.h"

#include <platform/Testing.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace platform {
namespace {

struct FailureSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
  std::atomic<bool> any{false};
  std::once_flag fromEnvironment;
};

FailureSet& Failures() {
  static FailureSet failures;
  return failures;
}

void ReadEnvironment(FailureSet& failures) {
  const char* list = std::getenv("PLATFORM_FAIL");
  if (list == nullptr || *list == '\0') return;
  std::lock_guard lock(failures.mutex);
  std::string text(list);
  size_t start = 0;
  // "AESend,,AEPutParamDesc" gives two names; the empty piece is skipped. At the end start becomes
  // size + 1, which stops the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string name = text.substr(start, comma - start);
    if (!name.empty()) failures.names.insert(name);
    start = comma + 1;
  }
  failures.any.store(!failures.names.empty(), std::memory_order_relaxed);
}

}  // namespace

bool CallFails(const char* callName) {
  FailureSet& failures = Failures();
  std::call_once(failures.fromEnvironment, ReadEnvironment, failures);
  if (!failures.any.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(failures.mutex);
  return failures.names.find(std::string_view(callName)) != failures.names.end();
}

}  // namespace platform

void PlatformSetCallFails(const char* callName, bool fails) {
  platform::FailureSet& failures = platform::Failures();
  // Must precede the lock: ReadEnvironment takes the same mutex, which is not recursive.
  std::call_once(failures.fromEnvironment, platform::ReadEnvironment, failures);
  std::lock_guard lock(failures.mutex);
  if (fails) {
    failures.names.insert(callName);
  } else {
    failures.names.erase(std::string(callName));
  }
  failures.any.store(!failures.names.empty(), std::memory_order_relaxed);
}

void PlatformClearCallFailures() {
  platform::FailureSet& failures = platform::Failures();
  // Uses up the once flag, so PLATFORM_FAIL cannot bring names back after a clear.
  std::call_once(failures.fromEnvironment, [] {});
  std::lock_guard lock(failures.mutex);
  failures.names.clear();
  failures.any.store(false, std::memory_order_relaxed);
}
