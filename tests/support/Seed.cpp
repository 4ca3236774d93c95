/*
 * Picks a test's seed from the environment or a fallback. Each path ends in Announce, which prints
 * and records the seed before returning it, so no caller can draw from an unreported one. A
 * malformed variable fails the running test, which still goes on with the fallback.
 */
#include "Seed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace testing_support {
namespace {

uint32_t Announce(uint32_t seed, const char* origin) {
  std::printf("[     SEED ] %u (%s; %s=%u replays it)\n", seed, origin, kTestSeedVariable, seed);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

uint32_t Chosen(uint32_t fallback, const char* origin) {
  const char* text = std::getenv(kTestSeedVariable);
  if (text == nullptr || *text == '\0') return Announce(fallback, origin);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 0);
  // Base 0 reads 0x10 as 16 and 010 as 8. Trailing text, as in "12x", leaves end short of the
  // terminator, and -1 wraps to a value above UINT32_MAX, so both are refused.
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) {
    ADD_FAILURE() << kTestSeedVariable << " is not a number from 0 to " << UINT32_MAX << ": \"" << text << "\"";
    return Announce(fallback, origin);
  }
  return Announce(static_cast<uint32_t>(value), kTestSeedVariable);
}

}  // namespace

uint32_t TestSeed(uint32_t fallback) { return Chosen(fallback, "the test's own"); }

uint32_t TestSeed() {
  // Only drawn when no seed is given, so that a replay does not depend on it.
  const char* text = std::getenv(kTestSeedVariable);
  if (text != nullptr && *text != '\0') return Chosen(0, kTestSeedVariable);
  return Announce(std::random_device{}(), "drawn for this run");
}

}  // namespace testing_support
