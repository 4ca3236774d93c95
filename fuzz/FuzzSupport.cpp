/*
 * Gives fuzz targets a private directory tree, a way to abort with a message, a leak check and a
 * reader over the input bytes. The sandbox is process-wide: MakeSandbox creates it once, points
 * the environment at it and registers its removal. LiveCounts takes a baseline when constructed,
 * and ExpectUnchanged ends in CheckFailed if a count differs from it.
 */
#include "FuzzSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>

namespace fuzzing {
namespace {

Sandbox* sandbox = nullptr;

// Runs as an exit handler, which abort skips, so a failed check leaves the tree on disk. Setting
// the variable, even to an empty value, keeps it too.
void RemoveSandbox() {
  if (sandbox == nullptr || std::getenv("BREVOCK_KEEP_SANDBOX") != nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(sandbox->base, ignored);
}

void MakeDirectory(const std::string& path, mode_t mode) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  // The umask can take bits away from newly made directories, so the mode is set again explicitly.
  chmod(path.c_str(), mode);
}

}  // namespace

const Sandbox& MakeSandbox() {
  if (sandbox != nullptr) return *sandbox;
  std::error_code error;
  std::filesystem::path parent = std::filesystem::is_directory("/dev/shm", error)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "brevock-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path from here on.
  if (mkdtemp(pattern.data()) == nullptr) CheckFailed("mkdtemp(sandbox)", __FILE__, __LINE__);
  sandbox = new Sandbox{pattern, pattern + "/root", pattern + "/home", pattern + "/run"};
  MakeDirectory(sandbox->root, 0755);
  MakeDirectory(sandbox->home, 0700);
  MakeDirectory(sandbox->runtime, 0700);
  setenv("PLATFORM_ROOT", sandbox->root.c_str(), 1);
  setenv("HOME", sandbox->home.c_str(), 1);
  setenv("PLATFORM_RUNTIME_DIR", sandbox->runtime.c_str(), 1);
  setenv("PLATFORM_IOKIT_BACKEND", "registry", 1);
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("PLATFORM_FAIL");
  PlatformClearCallFailures();
  std::atexit(RemoveSandbox);
  return *sandbox;
}

void CheckFailed(const char* condition, const char* file, int line) {
  std::printf("fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stdout);
  std::abort();
}

LiveCounts::LiveCounts() {
  for (int kind = 0; kind < static_cast<int>(PlatformResourceKind::Count); ++kind) {
    start_[kind] = PlatformLiveCount(static_cast<PlatformResourceKind>(kind));
  }
}

void LiveCounts::ExpectUnchanged() const {
  // The names are looked up by the enum's value and must stay in its order; the assert checks only
  // how many there are.
  static const char* const kNames[] = {"CF objects", "Apple Event descriptors", "IOKit objects", "pointers"};
  static_assert(std::size(kNames) == static_cast<size_t>(PlatformResourceKind::Count));
  for (int kind = 0; kind < static_cast<int>(PlatformResourceKind::Count); ++kind) {
    long now = PlatformLiveCount(static_cast<PlatformResourceKind>(kind));
    if (now != start_[kind]) {
      std::printf("live %s: %ld before, %ld after\n", kNames[kind], start_[kind], now);
      CheckFailed("no live object left behind", __FILE__, __LINE__);
    }
  }
}

uint8_t Reader::Byte() {
  if (bytes_.empty()) return 0;
  uint8_t value = bytes_.front();
  bytes_ = bytes_.subspan(1);
  return value;
}

uint16_t Reader::U16() {
  uint16_t low = Byte();
  // Low byte first: 0x34, 0x12 gives 0x1234, and a lone 0x34 gives 0x0034.
  return static_cast<uint16_t>(low | (Byte() << 8));
}

uint32_t Reader::U32() {
  uint32_t low = U16();
  return low | (static_cast<uint32_t>(U16()) << 16);
}

std::span<const uint8_t> Reader::Take(size_t count) {
  // first and subspan require a count within the span. The result points into the input buffer and
  // is not a copy.
  count = std::min(count, bytes_.size());
  std::span<const uint8_t> taken = bytes_.first(count);
  bytes_ = bytes_.subspan(count);
  return taken;
}

}  // namespace fuzzing
