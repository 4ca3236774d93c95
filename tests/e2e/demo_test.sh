#!/usr/bin/env bash
# Runs the demo on an already built tree and checks that every step's outcome
# is in its output:  demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Without a display, so that the demo opens no image viewer.
env -u DISPLAY -u WAYLAND_DISPLAY "$source_dir/scripts/demo.sh" --no-build --build-dir "$build_dir" >"$out" 2>&1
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

# The explanations, matched on the output as one line, as they are wrapped
# to the width of a terminal.
explained=(
  "kind: 1 and 3 ask for a colour scan, 2 for a grey one, 7 opens Image Capture, 8 asks for the destination list again"
  "'BMon'/'z411' \\(for kind 2, 'z412'\\) to the Kestrio application \\(creator 'LA07'\\)"
  "rsln: 1 = 75, 2 = 150, 3 = 300, 4 = 600, 5 = 1200 dpi"
  "the network flag 'NtSc' \\(false: this press came from the USB panel\\)"
  "Message 6 carries the device's 8-byte panel report and its IPv4 address"
  "Control 153 ends the network scan"
  "Message 7 says that a memory card was inserted"
)
flat=$(tr '\n' ' ' <"$out" | tr -s ' ')
for pattern in "${explained[@]}"; do
  if ! grep -qE -- "$pattern" <<<"$flat"; then
    echo "missing from the demo's explanations: $pattern" >&2
    missing=1
  fi
done

# It ends with the scanned images: the last step lists each file by its
# path with its size and colour, the two panel presses' and the network
# request's, and opens none of them without a display.
last_step=$(sed -n "$(grep -n '^== ' "$out" | tail -n 1 | cut -d: -f1),\$p" "$out")
images=(
  '^== [0-9]+\. The scanned images$'
  '^   /tmp/brevock-demo-[A-Za-z0-9]+/home/Scans/Scan [-0-9]+ at [.0-9]+( \([0-9]\))?\.png  944 x 1181 pixels, [0-9]+ bytes, colour \(panel, kind 1\)$'
  '^   /tmp/brevock-demo-[A-Za-z0-9]+/home/Scans/Scan [-0-9]+ at [.0-9]+( \([0-9]\))?\.png  944 x 1181 pixels, [0-9]+ bytes, grey \(panel, kind 2, to Preview\)$'
  '^   /tmp/brevock-demo-[A-Za-z0-9]+/home/Scans/Scan [-0-9]+ at [.0-9]+( \([0-9]\))?\.png  472 x 590 pixels, [0-9]+ bytes, colour \(network request from 127\.0\.0\.2, to Image Editor\)$'
  '^   \(no display here, so no image is opened\)$'
  '^Demo complete\.$'
)
for pattern in "${images[@]}"; do
  if ! grep -qE -- "$pattern" <<<"$last_step"; then
    echo "missing from the demo's last step: $pattern" >&2
    missing=1
  fi
done
# Nothing the demo started outlives it.
if ls -d /tmp/brevock-demo-* 2>/dev/null | grep -q .; then
  for dir in /tmp/brevock-demo-*; do
    grep -q "Install into the sandbox $dir" "$out" && { echo "sandbox $dir was not removed" >&2; missing=1; }
  done
fi
source "$(dirname "$0")/sandbox_processes.sh"
sandbox=$(sed -nE 's/^== ([0-9]+\. )?Install into the sandbox (\/tmp\/brevock-demo-[A-Za-z0-9]+)$/\2/p' "$out")
if [ -z "$sandbox" ]; then
  echo "the demo named no sandbox" >&2
  missing=1
else
  left=$(processes_of "$sandbox")
  if [ -n "$left" ]; then
    echo "processes of the sandbox outlive the demo:" >&2
    echo "$left" >&2
    missing=1
    echo "$left" | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
  fi
fi
exit $missing
