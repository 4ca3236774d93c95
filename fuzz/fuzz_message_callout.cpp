// The daemon's network message callout with any message ID and any bytes, as
// the port "TESKAL_HID_MSG_PORT" hands them over. It runs the real handling
// (status preferences, Apple events to the maker's applications, the scanner
// library) in a sandbox where none of those applications or the library is
// installed, so every delivery fails fast and nothing is ever started. The
// callout must never return reply data, start a process, or keep anything it
// created.
//
// Input: the first byte picks the message ID: below 0xC0 it is that byte
// modulo 12 (so the IDs the daemon knows come up often), otherwise the next
// four bytes are the ID as a little-endian number. The rest is the data.
#include <CoreFoundation/CoreFoundation.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "FuzzSupport.h"
#include "core/NetworkEventListener.h"

namespace {

void Call(NetworkEventListener& listener, SInt32 msgid, const std::vector<uint8_t>& bytes) {
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
  FUZZ_CHECK(data != nullptr);
  CFDataRef reply = NetworkEventListener::MessageCallout(nullptr, msgid, data, &listener);
  FUZZ_CHECK(reply == nullptr);
  CFRelease(data);
}

void ExpectNoChildProcess() {
  errno = 0;
  FUZZ_CHECK(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::MakeSandbox();
  // One message of each kind the daemon acts on, so that whatever the layer
  // makes once per process (preference engines, bundle records) exists
  // before the first input is measured.
  NetworkEventListener listener;
  Call(listener, 6, {1, 1, 3, 0, 0, 0, 1, 2, 192, 168, 1, 200});
  Call(listener, 10, {1, 2, 0, 0, 0, 0, 1, 0, 192, 168, 1, 200});
  Call(listener, 10, {1, 2, 0, 0, 0, 0, 153, 0, 192, 168, 1, 200});
  Call(listener, 7, {0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 200, 2, 0, 0, 0, 1, 0, 0, 0});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::LiveCounts live;
  fuzzing::Reader input(data, size);
  uint8_t pick = input.Byte();
  SInt32 msgid = pick < 0xC0 ? pick % 12 : static_cast<SInt32>(input.U32());
  std::span<const uint8_t> rest = input.Rest();
  {
    NetworkEventListener listener;
    Call(listener, msgid, std::vector<uint8_t>(rest.begin(), rest.end()));
  }
  ExpectNoChildProcess();
  live.ExpectUnchanged();
  return 0;
}
