#!/usr/bin/env bash
# The demo: installs what is missing, builds, installs the system and its
# stand-ins into a throw-away sandbox (system root, home, runtime directory),
# starts the installed daemon and walks through what the system does, printing
# at each step what the stand-ins recorded. The Kestrio application is the
# real scan receiver, scanning through SANE with only its `test` backend
# enabled (tests/support/sane-sandbox.sh), so the presses end as image files.
#
#   scripts/demo.sh [--keep] [--no-build] [--build-dir DIR]
#     --keep          leave the sandbox and the daemon running at the end and
#                     print the commands to drive them by hand
#     --no-build      neither install packages nor build; use the built tree
#     --build-dir DIR the build tree (default: build)
#
# Exits non-zero as soon as a step's outcome is not seen within 20 seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

keep=0
build_first=1
build=build
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --no-build) build_first=0 ;;
    --build-dir) build=$2; shift ;;
    *) echo "usage: demo.sh [--keep] [--no-build] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ $build_first -eq 1 ]; then
  scripts/install-deps.sh
  scripts/build.sh "$build" >/dev/null
fi

sandbox=$(mktemp -d /tmp/brevock-demo-XXXXXX)
prefix=$sandbox/prefix
root=$sandbox/root
run=$sandbox/run
daemon_pid=
devicesim_id=

# Stops everything the demo started: the daemon, the simulated device and the
# applications that were launched (each peerapp logs its pid on its start
# line, the scan receiver on its ready line).
stop_all() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$devicesim_id" ]; then
    "$prefix/lib/brevock/standins/bin/devicesim" detach --all >/dev/null 2>&1 || true
  fi
  local log pid
  for log in "$run"/peerapp-*.log "$run/scanreceiver-events.log"; do
    [ -f "$log" ] || continue
    for pid in $(grep -oE '"kind":"(start|ready)","pid":[0-9]*' "$log" | grep -o '[0-9]*$'); do
      kill -TERM "$pid" 2>/dev/null || true
    done
  done
}
cleanup() {
  local status=$?
  if [ $keep -eq 1 ] && [ $status -eq 0 ]; then return; fi
  stop_all
  rm -rf "$sandbox"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# wait_for FILE PATTERN [COUNT]: waits up to 20 s until FILE has at least
# COUNT lines matching PATTERN (extended grep), then prints the last of them.
wait_for() {
  local file=$1 pattern=$2 count=${3:-1} tries=0
  while [ $tries -lt 200 ]; do
    if [ -f "$file" ] && [ "$(grep -cE -- "$pattern" "$file" || true)" -ge "$count" ]; then
      grep -E -- "$pattern" "$file" | tail -n 1
      return 0
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
  fail "no line matching '$pattern' in $file"
}

# field NAME: the value of a JSON field "NAME" on standard input.
field() { grep -o "\"$1\":\"\{0,1\}[^\",}]*" | head -n 1 | sed 's/.*:"\{0,1\}//'; }

# event_line: one readable line for a peerapp log line on standard input.
event_line() {
  local line params
  line=$(cat)
  params=$(printf '%s' "$line" | { grep -o '{"key":"[^"]*","type":"[^"]*"[^}]*}' || true; } |
    sed -E -e 's/\{"key":"([^"]*)","type":"true".*/\1=true/' -e 's/\{"key":"([^"]*)","type":"fals".*/\1=false/' \
      -e 's/\{"key":"([^"]*)","type":"[^"]*".*"(value|text)":"?([^",}]*)"?.*/\1=\3/' | tr '\n' ' ')
  printf "'%s'/'%s' received by pid %s (launch event: %s) %s\n" "$(printf '%s' "$line" | field class)" \
    "$(printf '%s' "$line" | field id)" "$(printf '%s' "$line" | field pid)" "$(printf '%s' "$line" | field launch)" \
    "${params:+parameters: $params}"
}

say() { printf '\n== %s\n' "$*"; }
show() { sed 's/^/   /'; }

say "Install into the sandbox $sandbox"
cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/lib/brevock/standins/install-standins.sh" "$root" "$prefix"
mkdir -p "$sandbox/home" "$run"
chmod 700 "$sandbox/home" "$run"
export PLATFORM_ROOT=$root HOME=$sandbox/home PLATFORM_RUNTIME_DIR=$run LANG=en_US.UTF-8 PLATFORM_IOKIT_BACKEND=registry
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_CACHE_HOME
unset PLATFORM_FAIL PEERAPP_LOG_DIR SCANNERLIB_LOG OPEN_LOG
bin=$prefix/bin
standins=$prefix/lib/brevock/standins/bin
daemon=$prefix/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor
(cd "$prefix" && find . -path ./lib/brevock/standins/Z417-Z619ScannerLib.bundle -prune -o -type f -perm -u+x -print | sort | show)

# SANE with only its test backend: two virtual scanners and an 80 × 100 mm
# test page; nothing is looked for on the network or on USB.
"$top/tests/support/sane-sandbox.sh" "$sandbox/sane"
export SANE_CONFIG_DIR=$sandbox/sane SCANRECEIVER_EVENT_LOG=$run/scanreceiver-events.log
receiver=$bin/scanreceiver

# Two destination applications, as a user adds them: each only writes down
# the file it was given to open.
for app in "Image Editor" "Preview.app/Contents/MacOS/Preview"; do
  mkdir -p "$root/Applications/$(dirname "$app")"
  cat > "$root/Applications/$app" <<APP
#!/bin/sh
printf '%s opened %s\\n' "\${0##*/}" "\$1" >> "$run/opened.log"
APP
  chmod 0755 "$root/Applications/$app"
done
cat > "$root/Applications/Preview.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Preview</string>
<key>CFBundleName</key><string>Preview</string><key>CFBundleSignature</key><string>prvw</string></dict></plist>
PLIST
say "The destination list, made with scanreceiver destinations add"
"$receiver" destinations add "/Applications/Image Editor" >/dev/null
"$receiver" destinations add /Applications/Preview.app --panel-name Preview.app | show
# A network scan request from 127.0.0.2 goes to the second test scanner.
"$bin/brevock-defaults" write com.brevock.scanreceiver NetworkDevices -dict 127.0.0.2 test:1

say "Start buttonmonitor (the system's /bin/open is the recording stand-in on its PATH)"
PATH="$root/bin:$PATH" "$daemon" >"$sandbox/daemon.out" 2>&1 &
daemon_pid=$!
# Up once its port is there and it has published the port name in the status store.
port_name=
for _ in $(seq 200); do
  if [ -S "$run/TESKAL_HID_MSG_PORT" ] &&
    port_name=$("$bin/brevock-defaults" -currentHost read com.brevock.aio.scannerlib.c36 SCAN_DATA_MESSAGE_PORT 2>/dev/null); then
    break
  fi
  port_name=
  sleep 0.1
done
[ -n "$port_name" ] || fail "the daemon does not serve its port"
echo "   buttonmonitor pid $daemon_pid serves TESKAL_HID_MSG_PORT; status store: SCAN_DATA_MESSAGE_PORT = $port_name"

say "The device attaches on USB; the daemon pushes the destination list to its panel"
devicesim_id=$("$standins/devicesim" attach)
echo "   devicesim: device $devicesim_id attached"
wait_for "$run/scannerlib.log" '"call":"DeviceParameterSet"' 1 >/dev/null
# The library hands the list on to the device; the panel shows it once it arrived.
for _ in $(seq 200); do
  "$standins/devicesim" panel --id "$devicesim_id" >"$sandbox/panel" 2>/dev/null && break
  sleep 0.1
done
[ -s "$sandbox/panel" ] || fail "the panel shows no destination list"
sed 's/^/   panel: /' "$sandbox/panel"

# png_size FILE: the pixel size a PNG file's header gives.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%d x %d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'; }
# outcome N: the scan receiver's outcome of its N-th scan request, as a line.
outcome() {
  local line
  line=$(wait_for "$run/scanreceiver-events.log" '"kind":"(saved|opened|clipboard|failed|cancelled|refused)","pid":[0-9]*,"request":'"$1"',')
  case $line in
    *'"kind":"failed"'*|*'"kind":"refused"'*|*'"kind":"cancelled"'*) printf 'scan receiver: request %s failed: %s\n' "$1" "$(printf '%s' "$line" | sed -E 's/.*"reason":"([^"]*)".*/\1/')" ;;
    *) path=$(printf '%s' "$line" | sed -E 's/.*"path":"([^"]*)".*/\1/')
       printf 'scan receiver (pid %s): saved %s (%s pixels, PNG header read back)\n' "$(printf '%s' "$line" | field pid)" "$path" "$(png_size "$path")" ;;
  esac
}

say "A panel scan press (kind 1: colour, Scan to File); Kestrio is not running, so the scan receiver is launched with the event"
"$standins/devicesim" press --kind 1 --id "$devicesim_id"
outcome 1 | show

say "A second press (kind 2: grey, destination 3 = Preview, rsln 3 = 300 dpi) reaches the running receiver"
"$standins/devicesim" press --kind 2 --direct 3 --rsln 3 --id "$devicesim_id"
outcome 2 | show
wait_for "$run/opened.log" 'Preview opened' | show

say "Panel kind 7 opens Image Capture"
"$standins/devicesim" press --kind 7 --id "$devicesim_id"
wait_for "$run/open.log" 'Image Capture' | show

say "A network scan request from 127.0.0.2 (message 6; destination 2 = Image Editor, rsln 2 = 150 dpi)"
"$bin/brevock-netevent" scan --kind 1 --direct 2 --rsln 2 --from 127.0.0.2
outcome 3 | show
wait_for "$run/opened.log" 'Image Editor opened' | show
grep -F '"kind":"started"' "$run/scanreceiver-events.log" | tail -n 1 |
  sed -E 's/.*"device":"([^"]*)".*"width":([0-9]*),"height":([0-9]*),"dpi":([0-9.]*).*"mode":"([^"]*)".*/scanned on \1: \2 x \3 pixels at \4 dpi, \5/' | show

say "A network scan starts (control 1): the destination list is pushed again"
pushes=$(grep -c '"call":"DeviceParameterSet"' "$run/scannerlib.log")
"$bin/brevock-netevent" control start --from 127.0.0.2
wait_for "$run/scannerlib.log" '"call":"DeviceParameterSet"' $((pushes + 1)) |
  sed -E 's/.*"strings":\[([^]]*)\].*/scanner library: DeviceParameterSet with [\1]/' | show

say "The network scan ends (control 153)"
"$bin/brevock-netevent" control end --from 127.0.0.2
wait_for "$run/scannerlib.log" '"call":"EndNetworkScan"' | sed 's/^/scanner library: /' | show

say "A memory card is inserted in the networked device (message 7)"
"$bin/brevock-netevent" card --card 1 --dprt 2 --from 127.0.0.2
wait_for "$run/peerapp-NR01.log" '"class":"LN01"' | event_line | sed 's/^/Network Card Reader: /' | show

say "The status values, as other programs read them: brevock-defaults -currentHost read com.brevock.aio.scannerlib.c36"
"$bin/brevock-defaults" -currentHost read com.brevock.aio.scannerlib.c36 | show

say "KestrioLauncher: brings Kestrio up for this model; the receiver reports its state"
# Its output goes to a file: an application it launches inherits it, and a
# pipe would stay open for as long as that application runs.
"$bin/KestrioLauncher" >"$sandbox/launcher.out"
grep -E "(AESend|LaunchApplication) returned|applist" "$sandbox/launcher.out" | sed 's/^/KestrioLauncher: /' | show
wait_for "$run/scanreceiver-events.log" '"kind":"state"' | sed -E 's/.*"state":"([^"]*)".*/scan receiver: \1/' | show

say "KestrioLauncher postinstallMode: the post-install notice, since no application list is stored yet"
# The Kestrio executable it launches finds the receiver running and hands
# the event over; its journal line goes to the same file.
"$bin/KestrioLauncher" postinstallMode >"$sandbox/launcher.out" 2>&1
grep -E "(AESend|LaunchApplication) returned|applist" "$sandbox/launcher.out" | sed 's/^/KestrioLauncher: /' | show
wait_for "$run/scanreceiver-events.log" '"kind":"post-install"' |
  sed -E 's/.*"pid":([0-9]*).*"result":"([^"]*)".*/scan receiver (pid \1): post-install: \2/' | show

say "utilitylauncher starts the printer utility"
"$prefix/libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher" >/dev/null 2>&1
wait_for "$run/peerapp-LP07.log" '"kind":"start"' |
  sed -E 's/.*"pid":([0-9]*).*"name":"([^"]*)".*"args":\[([^]]*)\].*/printer utility "\2" started, pid \1, arguments [\3]/' | show

say "utilitylauncher again: the running utility comes to the front and is un-minimised"
"$prefix/libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher" >/dev/null 2>&1
wait_for "$run/peerapp-LP07.log" '"kind":"front"' | sed 's/^/printer utility: /' | show
wait_for "$run/peerapp-LP07.log" '"kind":"unminimize"' | sed 's/^/printer utility: /' | show

if [ $keep -eq 1 ]; then
  say "The sandbox stays; buttonmonitor (pid $daemon_pid) keeps running. To drive it by hand:"
  cat <<HELP | show
export PLATFORM_ROOT=$root HOME=$HOME PLATFORM_RUNTIME_DIR=$run PLATFORM_IOKIT_BACKEND=registry
export SANE_CONFIG_DIR=$SANE_CONFIG_DIR SCANRECEIVER_EVENT_LOG=$SCANRECEIVER_EVENT_LOG
$standins/devicesim press --kind 1          # a panel scan press
$standins/devicesim panel                   # what the panel shows
$bin/brevock-netevent scan --kind 1 --direct 2 --rsln 3 --from 127.0.0.2
$bin/scanreceiver destinations list
ls $HOME/Scans                         # the scans
tail -f $run/scanreceiver-events.log $run/scannerlib.log
kill -TERM $daemon_pid; rm -rf $sandbox   # when done
HELP
  exit 0
fi

say "The scans made from the panel and network presses, in the user's pictures folder"
# Without a user-dirs.dirs, `xdg-user-dir PICTURES` is the home folder.
echo "   $HOME/Scans:"
for file in "$HOME"/Scans/*.png; do
  [ -f "$file" ] || fail "no scan was saved"
  printf '   %s  %s pixels, %s bytes\n' "$(basename "$file")" "$(png_size "$file")" "$(stat -c %s "$file")"
done
if [ $keep -eq 0 ]; then
  echo "   (run with --keep to look at them; the sandbox is removed at the end)"
fi

say "buttonmonitor stops on SIGTERM"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
echo "   buttonmonitor exited with status $status"
[ $status -eq 0 ] || fail "buttonmonitor exited with status $status"
echo
echo "Demo complete."
