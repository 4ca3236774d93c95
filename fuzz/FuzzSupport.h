// Helpers shared by the fuzz targets: a throw-away sandbox for the layer's
// paths, a check that stops the run with a message, the layer's live-object
// counts, and a reader that takes typed values from the fuzzer's bytes.
#pragma once

#include <platform/Testing.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzzing {

// Makes a temporary system root, home and runtime directory (on /dev/shm when
// there is one, so that the preference engine's fsync costs nothing) and
// points PLATFORM_ROOT, HOME and PLATFORM_RUNTIME_DIR at them. The tree is
// removed when the process exits normally. Call from LLVMFuzzerInitialize.
struct Sandbox {
  std::string base;
  std::string root;
  std::string home;
  std::string runtime;
};
const Sandbox& MakeSandbox();

// Prints the failed condition on standard output (standard error may be
// closed by -close_fd_mask) and aborts, which libFuzzer reports as a crash
// with the input that caused it.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzzing::CheckFailed(#condition, __FILE__, __LINE__))

// The layer's live resources of every kind; Expect aborts when a kind differs
// from the baseline, i.e. when one iteration kept something it created.
class LiveCounts {
 public:
  LiveCounts();
  void ExpectUnchanged() const;

 private:
  std::array<long, static_cast<int>(PlatformResourceKind::Count)> start_{};
};

// Takes values from the front of the input; once it is used up every value
// is zero and every span empty, so that a target never reads past the end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : bytes_(data, size) {}

  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  uint8_t Byte();
  uint16_t U16();
  uint32_t U32();
  std::span<const uint8_t> Take(size_t count);
  std::span<const uint8_t> Rest() { return Take(bytes_.size()); }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace fuzzing
