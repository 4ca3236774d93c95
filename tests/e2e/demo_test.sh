#!/usr/bin/env bash
# Runs the demo on an already built tree and checks that every step's outcome
# is in its output:  demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$source_dir/scripts/demo.sh" --no-build --build-dir "$build_dir" >"$out" 2>&1
status=$?
cat "$out"
if [ $status -ne 0 ]; then
  echo "demo exited with status $status" >&2
  exit 1
fi

expected=(
  'serves TESKAL_HID_MSG_PORT; status store: SCAN_DATA_MESSAGE_PORT = TESKAL_READ_MSG_PORT'
  'panel: Scan to File'
  'panel: Preview'
  'panel: Image Editor'
  'scan receiver \(pid [0-9]+\): saved .*/Scans/Scan [-0-9]+ at [.0-9]+( \([0-9]\))?\.png \(944 x 1181 pixels'
  'scan receiver \(pid [0-9]+\): saved .*/Scans/Scan [-0-9]+ at [.0-9]+( \([0-9]\))?\.png \(472 x 590 pixels'
  'Preview opened .*/Scans/Scan .*\.png'
  'open \[/Applications/Image Capture.app\]'
  'Image Editor opened .*/Scans/Scan .*\.png'
  'scanned on test:1: 472 x 590 pixels at 150 dpi, Color'
  '   Scan [-0-9]+ at [.0-9]+.*\.png  [0-9]+ x [0-9]+ pixels'
  'scanner library: DeviceParameterSet with \[.*Preview'
  'scanner library: \{"call":"EndNetworkScan"'
  "Network Card Reader: 'LN01'/"
  'IsNetworkScanning'
  'RemoteIPAddress'
  'UNIQUE_NUMBER'
  'scan receiver: ready; scans go to .*/Scans as PNG'
  'scan receiver \(pid [0-9]+\): post-install: the destination list exists already'
  'printer utility "Brevock Printer Utility" started, pid [0-9]+, arguments \["Z417-Z619 Series"\]'
  'printer utility: \{"kind":"front"'
  'printer utility: \{"kind":"unminimize"'
  'buttonmonitor exited with status 0'
  'Demo complete.'
)
missing=0
for pattern in "${expected[@]}"; do
  if ! grep -qE -- "$pattern" "$out"; then
    echo "missing from the demo's output: $pattern" >&2
    missing=1
  fi
done
# Nothing the demo started outlives it.
if ls -d /tmp/brevock-demo-* 2>/dev/null | grep -q .; then
  for dir in /tmp/brevock-demo-*; do
    grep -q "Install into the sandbox $dir" "$out" && { echo "sandbox $dir was not removed" >&2; missing=1; }
  done
fi
exit $missing
