#!/usr/bin/env bash
# The demo: installs what is missing, builds, installs the system and its
# stand-ins into a throw-away sandbox (system root, home, runtime directory),
# starts the installed daemon and walks through what the system does, printing
# at each step what the stand-ins recorded.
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
# applications that were launched (each peerapp logs its pid on its start line).
stop_all() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$devicesim_id" ]; then
    "$prefix/lib/brevock/standins/bin/devicesim" detach --all >/dev/null 2>&1 || true
  fi
  local log pid
  for log in "$run"/peerapp-*.log; do
    [ -f "$log" ] || continue
    for pid in $(grep -o '"kind":"start","pid":[0-9]*' "$log" | grep -o '[0-9]*$'); do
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
unset DISPLAY WAYLAND_DISPLAY PLATFORM_FAIL PEERAPP_LOG_DIR SCANNERLIB_LOG OPEN_LOG
bin=$prefix/bin
standins=$prefix/lib/brevock/standins/bin
daemon=$prefix/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor
(cd "$prefix" && find . -path ./lib/brevock/standins/Z417-Z619ScannerLib.bundle -prune -o -type f -perm -u+x -print | sort | show)

# The Kestrio application's list of destinations, as it would have saved it.
mkdir -p "$HOME/Library/Preferences"
cat > "$HOME/Library/Preferences/com.brevock.aio.kestrio.2007.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ApplicationList</key><array>
<dict><key>ApplicationName</key><string>Preview</string><key>OpName</key><string>Preview.app</string></dict>
<dict><key>ApplicationName</key><string>Image Editor</string></dict>
</array></dict></plist>
PLIST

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

say "A panel scan press (kind 1); Kestrio is not running, so it is launched with the event"
"$standins/devicesim" press --kind 1 --id "$devicesim_id"
wait_for "$run/peerapp-LA07.log" '"class":"BMon"' 1 | event_line | show

say "A second press (kind 2, direct 4, rsln 3) reaches the running Kestrio"
"$standins/devicesim" press --kind 2 --direct 4 --rsln 3 --id "$devicesim_id"
wait_for "$run/peerapp-LA07.log" '"class":"BMon"' 2 | event_line | show

say "Panel kind 7 opens Image Capture"
"$standins/devicesim" press --kind 7 --id "$devicesim_id"
wait_for "$run/open.log" 'Image Capture' | show

say "A network scan request from 192.168.1.200 (message 6)"
"$bin/brevock-netevent" scan --kind 1 --direct 2 --rsln 3 --from 192.168.1.200
wait_for "$run/peerapp-LA07.log" '"class":"BMon"' 3 | event_line | show

say "A network scan starts (control 1): the destination list is pushed again"
pushes=$(grep -c '"call":"DeviceParameterSet"' "$run/scannerlib.log")
"$bin/brevock-netevent" control start --from 192.168.1.200
wait_for "$run/scannerlib.log" '"call":"DeviceParameterSet"' $((pushes + 1)) |
  sed -E 's/.*"strings":\[([^]]*)\].*/scanner library: DeviceParameterSet with [\1]/' | show

say "The network scan ends (control 153)"
"$bin/brevock-netevent" control end --from 192.168.1.200
wait_for "$run/scannerlib.log" '"call":"EndNetworkScan"' | sed 's/^/scanner library: /' | show

say "A memory card is inserted in the networked device (message 7)"
"$bin/brevock-netevent" card --card 1 --dprt 2 --from 192.168.1.200
wait_for "$run/peerapp-NR01.log" '"class":"LN01"' | event_line | sed 's/^/Network Card Reader: /' | show

say "The status values, as other programs read them: brevock-defaults -currentHost read com.brevock.aio.scannerlib.c36"
"$bin/brevock-defaults" -currentHost read com.brevock.aio.scannerlib.c36 | show

say "KestrioLauncher: brings Kestrio up for this model"
# Its output goes to a file: an application it launches inherits it, and a
# pipe would stay open for as long as that application runs.
"$bin/KestrioLauncher" >"$sandbox/launcher.out"
grep -E "(AESend|LaunchApplication) returned|applist" "$sandbox/launcher.out" | sed 's/^/KestrioLauncher: /' | show
wait_for "$run/peerapp-LA07.log" '"class":"Lchr"' | event_line | show

say "KestrioLauncher postinstallMode: the post-install notice, since no application list is stored yet"
"$bin/KestrioLauncher" postinstallMode >"$sandbox/launcher.out"
grep -E "(AESend|LaunchApplication) returned|applist" "$sandbox/launcher.out" | sed 's/^/KestrioLauncher: /' | show
wait_for "$run/peerapp-LA07.log" '"class":"Pevt"' | event_line | show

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
$standins/devicesim press --kind 1          # a panel scan press
$standins/devicesim panel                   # what the panel shows
$bin/brevock-netevent scan --kind 1 --direct 2 --rsln 3 --from 10.0.0.7
$bin/brevock-netevent card --card 1 --dprt 2 --from 10.0.0.7
$bin/brevock-defaults -currentHost read com.brevock.aio.scannerlib.c36
tail -f $run/peerapp-LA07.log $run/scannerlib.log
kill -TERM $daemon_pid; rm -rf $sandbox   # when done
HELP
  exit 0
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
