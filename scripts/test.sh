#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the unit and
# end-to-end tests in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero when anything fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

jobs=$(nproc)
status=0
summary=()

run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "== $name: build"
  if ! scripts/build.sh "$dir" "$@"; then
    summary+=("$name: build failed")
    status=1
    return
  fi
  echo "== $name: tests"
  local log="$dir/ctest.log"
  if ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log"; then
    :
  fi
  if ! grep -q '100% tests passed' "$log"; then status=1; fi
  summary+=("$name: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_suite "normal" build
run_suite "asan+ubsan" build-asan -DBREVOCK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug

echo
echo "== summary"
for line in "${summary[@]}"; do echo "$line"; done
exit $status
