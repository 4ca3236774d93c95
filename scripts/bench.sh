#!/usr/bin/env bash
# Runs the benchmark: installs what is missing, builds an optimised tree
# (build-bench) and runs bench/bench in a throw-away sandbox. Prints a table
# of figures; nothing is judged.
#   bench.sh [--record] [--build-dir DIR] [bench options …]
# --record also writes the run to bench/RESULTS.md (date, commit, machine and
# the table), so that a later change can be compared with it. Every other
# option goes to the benchmark (--idle-seconds N, --messages N, --quick …).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

record=0
build=build-bench
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --record) record=1 ;;
    --build-dir) build=$2; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

scripts/install-deps.sh
# -O2 rather than CMake's -O3: g++ 12 gives false -Wrestrict warnings at -O3
# in libstdc++'s string code, and warnings are errors here.
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -- bench

load=$(cut -d' ' -f1-3 /proc/loadavg)
table=$(mktemp)
trap 'rm -f "$table"' EXIT
"$build/bench/bench" "${args[@]}" | tee "$table"

if [ $record -eq 1 ]; then
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  if ! git diff --quiet HEAD 2>/dev/null; then commit="$commit (with uncommitted changes)"; fi
  {
    echo "# Benchmark results"
    echo
    echo "Made by \`scripts/bench.sh --record${args[*]:+ ${args[*]}}\`."
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Commit: $commit"
    echo "- Machine: $(nproc) CPUs, $(uname -sr), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
    echo "- Load average when the run began (1, 5, 15 min): $load"
    echo
    cat "$table"
    echo
    echo "## Reading the figures"
    echo
    echo "- Idle: context switches and CPU time of every thread over the window; 0 means the daemon never woke."
    echo "- Preferences: the floor under every status write. A synchronize that finds a changed value rewrites"
    echo "  the domain's file and makes it durable (fsync of the file and its folder); one that finds none only"
    echo "  looks at the file. Each status write synchronizes twice; a scan request makes four status writes."
    echo "- Press and network latencies run from the moment the bench hands over the press or message to the"
    echo "  moment the Kestrio stand-in has the event (its log's CLOCK_MONOTONIC stamp), one at a time."
    echo "- Throughput: requests sent as fast as the port takes them, timed until the last event arrived."
    echo "- Scanning: the scan receiver at the Kestrio application's place, SANE's test backend with an A4 test"
    echo "  page. First-line latency runs from the press handed to the device's socket to the receiver's record"
    echo "  of the first row read from SANE (grey, 75 dpi, a 50 mm square); cold launches a receiver per press."
    echo "  Peak memory is VmHWM of a receiver that scanned only that page: equal at 150 and 600 dpi because"
    echo "  rows are encoded as they arrive."
    echo
    echo "## Comparing"
    echo
    echo "Run \`scripts/bench.sh\` on the changed tree, on the same machine and as idle as it was, and"
    echo "compare row by row: idle rows should stay at 0 wake-ups, latencies and rates within the noise of"
    echo "two runs, and resident memory after the long run no higher than before it."
  } > bench/RESULTS.md
  echo "Recorded in bench/RESULTS.md"
fi
