#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the unit and
# end-to-end tests in a normal build, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests (the daemon's end-to-end
# tests among them) under ThreadSanitizer, and the fuzz targets for a bounded
# time; last it checks the house style (layout and clang-tidy).
# Exits non-zero when anything fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh || exit 1

jobs=$(nproc)
status=0
summary=()

# run_suite NAME DIR "CTEST-ARGS" CMAKE-ARGS… [-- TARGETS…]
run_suite() {
  local name=$1 dir=$2 ctest_args=$3
  shift 3
  echo "== $name: build"
  if ! scripts/build.sh "$dir" "$@"; then
    summary+=("$name: build failed")
    status=1
    return
  fi
  run_tests "$name" "$dir" "$ctest_args"
}

# run_tests NAME DIR "CTEST-ARGS": runs tests of a tree that is built already.
run_tests() {
  local name=$1 dir=$2 ctest_args=$3
  echo "== $name: tests"
  local log="$dir/ctest-${name//[^a-z0-9]/_}.log"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_args 2>&1 | tee "$log"
  if ! grep -q '100% tests passed' "$log"; then status=1; fi
  summary+=("$name: $(grep -E 'tests passed|No tests were found' "$log" | tail -n 1)")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite "normal" build ""
run_suite "asan+ubsan" build-asan "" -DBREVOCK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
# The tests whose code runs on more than one thread.
threaded=(unit_runloop unit_prefs unit_status unit_process unit_messageport unit_listener unit_bundle
  unit_destinations unit_scanreceiver)
run_suite "tsan (threaded tests)" build-tsan "-L unit -E NOT_BUILT" -DBREVOCK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -- "${threaded[@]}" e2e_tests
# The daemon's end-to-end tests run its listener thread beside its main
# thread for real, with every program of the tree built under TSan; a report
# from any of them fails its test.
run_tests "tsan (daemon and receiver end-to-end)" build-tsan "-L e2e -R ^(Daemon|ScanReceiver)"

# Every fuzz target for a bounded time on its corpus (FUZZ_SECONDS each).
echo "== fuzz"
if scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; then
  summary+=("fuzz: every target ran ${FUZZ_SECONDS:-30}s without a crash")
else
  summary+=("fuzz: failed (see build-fuzz/*.log)")
  status=1
fi

# The house style over the translation units of the normal tree, and of the
# fuzz tree for the fuzz targets, which only that tree builds.
echo "== style"
mkdir -p build
scripts/style-check.sh build build-fuzz 2>&1 | tee build/style.log
if [ "${PIPESTATUS[0]}" -ne 0 ]; then status=1; fi
summary+=("$(grep '^style: ' build/style.log | tail -n 1)")

echo
echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
exit $status
