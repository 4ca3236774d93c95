// The seed of a randomized test, so that a failure can be replayed: the
// value of BREVOCK_TEST_SEED when it is set, otherwise the test's own. The
// seed in use is printed (and recorded as the test's "seed" property) before
// the test draws anything.
//
//   std::mt19937 random(testing_support::TestSeed(1234));  // 1234 unless replaying
//   std::mt19937 random(testing_support::TestSeed());      // a new seed each run
#pragma once

#include <cstdint>

namespace testing_support {

// The variable that replays a run: BREVOCK_TEST_SEED=<printed seed>.
inline constexpr const char* kTestSeedVariable = "BREVOCK_TEST_SEED";

// BREVOCK_TEST_SEED when set, otherwise fallback.
uint32_t TestSeed(uint32_t fallback);
// BREVOCK_TEST_SEED when set, otherwise a fresh seed from std::random_device.
uint32_t TestSeed();

}  // namespace testing_support
