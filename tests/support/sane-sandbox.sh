#!/bin/sh
# Writes a SANE configuration folder that enables only SANE's `test` backend:
# no discovery and no network backend, so that nothing the scanning library
# does leaves the machine. Point SANE_CONFIG_DIR at the folder (without a
# trailing colon, so that the system's /etc/sane.d is not read as well).
#
#   sane-sandbox.sh DIR [--devices N] [--page WIDTHxHEIGHT] [--picture NAME]
#                       [--read-status STATUS] [--read-delay MICROSECONDS]
#                       [--unplug-after BYTES]
#
# --devices    how many test devices SANE lists (default 2; 0: no backend at all)
# --page       the test page in millimetres (default 80x100); the bed is 300 mm a side
# --picture    "Solid black", "Solid white", "Color pattern" (default) or "Grid"
# --read-status  a status every sane_read returns ("SANE_STATUS_IO_ERROR" …)
# --read-delay   a pause after each piece of data, to make a scan last
# --unplug-after the devices are pulled out once a scan has handed over that
#                many bytes: SANE loads them through the tests' own backend
#                "unplug" (tests/tools/saneunplug), which must be on
#                LD_LIBRARY_PATH
# Used by the tests (tests/support/ScanReceiver.cpp), the demo and the bench.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: sane-sandbox.sh DIR [--devices N] [--page WxH] [--picture NAME] [--read-status S] [--read-delay US]" \
    "[--unplug-after BYTES]" >&2
  exit 2
fi
dir=$1
shift
devices=2
page=80x100
picture="Color pattern"
status=Default
delay=0
unplug=0
while [ $# -gt 0 ]; do
  case $1 in
    --devices) devices=$2; shift ;;
    --page) page=$2; shift ;;
    --picture) picture=$2; shift ;;
    --read-status) status=$2; shift ;;
    --read-delay) delay=$2; shift ;;
    --unplug-after) unplug=$2; shift ;;
    *) echo "sane-sandbox.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
width=${page%x*}
height=${page#*x}
mkdir -p "$dir"
# The test backend cannot list no device at all; a machine without a scanner
# is one whose SANE enables no backend.
# The unplug backend serves the test backend's devices in its place.
backend=test
[ "$unplug" -gt 0 ] && backend=unplug
if [ "$devices" -gt 0 ]; then echo "$backend"; else echo "# no backend"; fi > "$dir/dll.conf.tmp"
echo "$unplug" > "$dir/unplug.conf.tmp"
mv "$dir/unplug.conf.tmp" "$dir/unplug.conf"
mv "$dir/dll.conf.tmp" "$dir/dll.conf"
read_delay=false
[ "$delay" -gt 0 ] && read_delay=true
cat > "$dir/test.conf.tmp" <<CONF
number_of_devices $([ "$devices" -gt 0 ] && echo "$devices" || echo 1)
mode Gray
depth 8
hand-scanner false
three-pass false
resolution_min 1.0
resolution_max 1200.0
resolution_quant 1.0
resolution 50.0
test-picture "$picture"
read-limit false
read-delay $read_delay
read-delay-duration $([ "$delay" -gt 0 ] && echo "$delay" || echo 1000)
read-status-code "$status"
fuzzy-parameters false
ppl-loss 0
non-blocking false
select-fd false
enable-test-options false
geometry_min 0.0
geometry_max 300.0
geometry_quant 1.0
tl_x 0.0
tl_y 0.0
br_x $width
br_y $height
CONF
mv "$dir/test.conf.tmp" "$dir/test.conf"
