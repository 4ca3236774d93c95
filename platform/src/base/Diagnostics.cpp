/*
 * Keeps the one diagnostic handler of the process and passes messages to it; without a handler
 * they are dropped.
 */
#include "base/Diagnostics.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/WriteAll.h"

namespace {

// Handler and context change together, so that a call never pairs one
// handler with another's context.
std::mutex gMutex;
PlatformDiagnosticHandler gHandler = nullptr;
void* gContext = nullptr;

}  // namespace

void PlatformSetDiagnosticHandler(PlatformDiagnosticHandler handler, void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHandler = handler;
  gContext = context;
}

// A null message prints as an empty one, so priority 3 gives "<3>" and a line feed.
void PlatformWriteDiagnosticToStderr(int priority, const char* message, void*) {
  std::string line = "<" + std::to_string(priority) + ">" + (message == nullptr ? "" : message) + "\n";
  platform::WriteAll(STDERR_FILENO, line.data(), line.size());
}

namespace platform {

void Diagnose(int priority, std::string_view message) {
  PlatformDiagnosticHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    handler = gHandler;
    context = gContext;
  }
  // Called outside the lock, so a handler may itself install another. A replaced handler can
  // therefore still be running, and its context must outlive that call.
  if (handler == nullptr) return;
  std::string text(message);
  handler(priority, text.c_str(), context);
}

}  // namespace platform
