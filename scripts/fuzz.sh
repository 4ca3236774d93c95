#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for a
# bounded time on its corpus in fuzz/corpus/<target>/ and its named inputs in
# fuzz/regressions/<target>/ (which the normal test run replays):
#   fuzz.sh [seconds-per-target]        (default 30)
# New inputs go to a scratch directory, so the committed corpus stays as it
# is; a crash leaves its input in build-fuzz/fuzz-artifacts/. Exits non-zero
# when the build fails or any target finds a crash.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-30}
dir=build-fuzz
targets=(fuzz_message_callout fuzz_port_packet fuzz_plist fuzz_oldstyle_plist fuzz_strings_table fuzz_ae_flat
         fuzz_hid_elements fuzz_hid_descriptor)

if ! scripts/build.sh "$dir" -DBREVOCK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
     -- "${targets[@]}"; then
  echo "fuzz: build failed"
  exit 1
fi

artifacts=$top/$dir/fuzz-artifacts
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brevock-fuzz-corpus-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

# Leaks are checked per input by libFuzzer and by the targets' own counts.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  log=$dir/$target.log
  echo "== $target: ${seconds}s"
  # The daemon's callout prints what it does on standard error; libFuzzer's
  # own output and the sanitizers' reports still come through.
  extra=()
  [ "$target" = fuzz_message_callout ] && extra+=(-close_fd_mask=2)
  if "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$target-" "${extra[@]}" \
       "$scratch/$target" "fuzz/corpus/$target" "fuzz/regressions/$target" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/   /"
  else
    echo "   crashed; see $log and $artifacts"
    grep -E 'fuzz check failed|ERROR: |SUMMARY: ' "$log" | head -n 5 | sed "s/^/   /"
    failed+=("$target")
    status=1
  fi
done

if [ $status -eq 0 ]; then
  echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash"
else
  echo "fuzz: crashes in ${failed[*]}"
fi
exit $status
