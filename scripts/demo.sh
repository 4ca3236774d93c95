#!/usr/bin/env bash
# The demo: installs what is missing, builds the programs (without the tests),
# installs the system and its stand-ins into a throw-away sandbox (system
# root, home, runtime directory), starts the installed daemon and walks
# through what the system does. Each step is explained in a few plain words,
# then shows what the stand-ins recorded. The Kestrio application is the real
# scan receiver, scanning through SANE with only its `test` backend enabled
# (tests/support/sane-sandbox.sh), so the presses end as image files, which
# the demo lists at its end (and opens the first one's thumbnail when there
# is a display).
#
#   scripts/demo.sh [--keep] [--no-build] [--build-dir DIR]
#     --keep          leave the sandbox and the daemon running at the end,
#                     print how to drive them by hand and the one command
#                     (SANDBOX/stop.sh) that stops everything and removes it
#     --no-build      neither install packages nor build; use the built tree
#     --build-dir DIR the build tree (default: build-demo, configured without
#                     the tests; an existing tree keeps its configuration, and
#                     of a tree with the tests only the programs are built)
#     --help          print this usage and exit
#
# Exits non-zero as soon as a step's outcome is not seen within 20 seconds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

keep=0
build_first=1
# A tree of its own: scripts/test.sh builds build/ with the tests, and
# sharing it would make each of the two rebuild the other's configuration.
build="build-demo"
usage="usage: demo.sh [--keep] [--no-build] [--build-dir DIR]"
while [ $# -gt 0 ]; do
  case $1 in
    --help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    --keep) keep=1 ;;
    --no-build) build_first=0 ;;
    --build-dir)
      [ $# -ge 2 ] || { printf 'demo.sh: --build-dir needs a folder\n%s\n' "$usage" >&2; exit 2; }
      build=$2
      shift ;;
    *) printf 'demo.sh: unknown argument %s\n%s\n' "$1" "$usage" >&2; exit 2 ;;
  esac
  shift
done

# The caller's own environment, for the image viewer at the end: the demo's
# programs run with a sandbox environment of their own, the viewer must not.
mapfile -d '' user_env < <(env -0)
user_display=${DISPLAY:-}${WAYLAND_DISPLAY:-}

say_count=0
# say TITLE: the heading of a step.
say() {
  say_count=$((say_count + 1))
  printf '\n== %d. %s\n' "$say_count" "$*"
}
# explain: the text on standard input as paragraphs of at most 78 columns.
explain() { fmt -w 78; }
# show: lines on standard input indented under the explanation.
show() { sed 's/^/   /'; }

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

explain <<'TEXT'
The Brevock Z417-Z619 Series support software, run for real in a throw-away
sandbox: a system root, a home and a runtime directory of its own under /tmp,
so nothing else on this machine is touched. The printer-scanner is simulated
(devicesim plays its USB panel, brevock-netevent the messages of its network side),
the maker's other applications are stand-ins that write down what they
receive, and the Kestrio scan application is the project's own scan receiver,
which really scans, through SANE's "test" backend (a virtual scanner that
makes a test page). So the button presses below end as image files.
TEXT

# ---------------------------------------------------------------- building

# build_progress LOG: turns ninja's "[done/total] what" lines on standard
# input into one line that shows how far the build is (a bar on a terminal,
# a line every tenth otherwise); every line goes to LOG as well.
build_progress() {
  local log=$1 line finished total percent what bar tenth=-1 tty=0 shown=0
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    # Step 0 is ninja's check of the source folders, before any work.
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] && [ "${BASH_REMATCH[1]}" != 0 ]; then
      finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} what=${BASH_REMATCH[3]}
      percent=$((total > 0 ? finished * 100 / total : 100))
      shown=1
      if [ $tty -eq 1 ]; then
        case $what in
          "Building C"*" object "*) what=${what#* object }; what="compiling ${what/CMakeFiles\/*.dir\//}"; what=${what%.o} ;;
          "Linking "*) what="linking ${what##* }" ;;
        esac
        [ ${#what} -le 40 ] || what="...${what: -37}"
        printf -v bar '%*s' $((percent * 30 / 100)) ''
        printf '\r   [%-30s] %3d%%  %d/%d  %s\033[K' "${bar// /#}" "$percent" "$finished" "$total" "$what"
      elif [ $((percent / 10)) -ne $tenth ]; then
        tenth=$((percent / 10))
        printf '   %3d%%  (%d of %d steps)\n' "$percent" "$finished" "$total"
      fi
    elif [ "$line" = "ninja: no work to do." ]; then
      echo "   already built: nothing to do"
    fi
  done
  if [ $tty -eq 1 ] && [ $shown -eq 1 ]; then printf '\n'; fi
}

if [ $build_first -eq 1 ]; then
  say "The packages the build needs"
  explain <<'TEXT'
Whatever the build needs and this machine lacks is installed from Debian's
archive with apt-get (as root); nothing is installed when all is there.
TEXT
  scripts/install-deps.sh | show

  # A tree made here leaves the tests out, and all of it is what an install
  # lays out. A tree that exists keeps its configuration (a test tree stays
  # one); in a test tree only the programs are built.
  build_args=()
  if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'BREVOCK_TESTS:BOOL=OFF' "$build/CMakeCache.txt"; then
    build_args=(-- programs)
    what="only the programs of $build/, a tree with the tests"
  else
    [ -f "$build/CMakeCache.txt" ] || build_args=(-DBREVOCK_TESTS=OFF)
    what="into $build/, without the tests"
  fi
  say "Build the programs ($what)"
  explain <<'TEXT'
Only what the demo runs is built: the three programs, the scan receiver,
the tools and the stand-ins. The first build takes several minutes on a
small machine; later runs reuse it.
TEXT
  mkdir -p "$build"
  build_log=$build/demo-build.log
  : >"$build_log"
  started=$SECONDS
  if ! NINJA_STATUS='[%f/%t] ' scripts/build.sh "$build" "${build_args[@]}" 2>&1 |
    build_progress "$build_log"; then
    echo
    tail -n 40 "$build_log" >&2
    fail "the build failed; its whole output is in $build_log"
  fi
  took=$((SECONDS - started))
  if [ $took -ge 60 ]; then took="$((took / 60)) min $((took % 60)) s"; else took="$took s"; fi
  echo "   built in $took (the build's output: $build_log)"
fi

# ---------------------------------------------------------------- the sandbox

sandbox=$(mktemp -d /tmp/brevock-demo-XXXXXX)
prefix=$sandbox/prefix
root=$sandbox/root
run=$sandbox/run
daemon_pid=

# Every process the demo starts carries this mark in its environment (the
# daemon passes its environment on to the applications it launches), which
# is how stop.sh finds them; it finds the others by their program, which is
# under the sandbox.
export BREVOCK_DEMO_SANDBOX=$sandbox
{
  printf '#!/usr/bin/env bash\n'
  printf 'sandbox=%q\n' "$sandbox"
  cat <<'STOP'
# Written by scripts/demo.sh: stops every process of the demo's sandbox and
# removes the sandbox. A process belongs to the sandbox when its environment
# holds the demo's mark (BREVOCK_DEMO_SANDBOX) or its program lies under the
# sandbox: the daemon, the simulated device, the applications the daemon
# launched, and whatever was started by hand from the sandbox's programs.
# Each gets SIGTERM; one still there three seconds later gets SIGKILL.
#   stop.sh [--quiet]
set -u
quiet=0
[ "${1:-}" = --quiet ] && quiet=1
mark="BREVOCK_DEMO_SANDBOX=$sandbox"

# The live processes of the sandbox, one pid a line; this script and the
# processes it runs itself are left out.
sandbox_processes() {
  local dir pid stat rest state ppid exe entry mine
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] && continue
    # "pid (name) state ppid …": a zombie is over, only its parent's wait is missing.
    read -r stat 2>/dev/null <"$dir/stat" || continue
    rest=${stat##*) }
    state=${rest%% *}
    rest=${rest#* }
    ppid=${rest%% *}
    [ "$state" = Z ] || [ "$state" = X ] || [ "$ppid" = $$ ] || [ "$ppid" = "$BASHPID" ] && continue
    mine=0
    exe=$(readlink "$dir/exe" 2>/dev/null) || exe=
    if [[ $exe == "$sandbox"/* ]]; then
      mine=1
    elif [ -r "$dir/environ" ]; then
      while IFS= read -r -d '' entry; do
        if [ "$entry" = "$mark" ]; then mine=1; break; fi
      done 2>/dev/null <"$dir/environ"
    fi
    [ $mine -eq 1 ] && echo "$pid"
  done
}

declare -A first_seen=() names=()
stopped=()
for ((round = 0; round < 100; round++)); do
  mapfile -t pids < <(sandbox_processes)
  [ ${#pids[@]} -gt 0 ] || break
  for pid in "${pids[@]}"; do
    if [ -z "${first_seen[$pid]:-}" ]; then
      first_seen[$pid]=$round
      names[$pid]=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
      stopped+=("$pid")
      kill -TERM "$pid" 2>/dev/null || true
    elif [ $((round - first_seen[$pid])) -ge 30 ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  sleep 0.1
done
mapfile -t left < <(sandbox_processes)
if [ ${#left[@]} -gt 0 ]; then
  echo "stop.sh: these processes of $sandbox would not end: ${left[*]}" >&2
  exit 1
fi
rm -rf -- "$sandbox"
if [ $quiet -eq 0 ]; then
  if [ ${#stopped[@]} -eq 0 ]; then
    echo "Nothing of the demo was running; removed $sandbox"
  else
    echo "Stopped ${#stopped[@]} processes of the demo:"
    for pid in "${stopped[@]}"; do echo "  $pid ${names[$pid]}"; done
    echo "and removed $sandbox"
  fi
fi
STOP
} >"$sandbox/stop.sh"
chmod 0755 "$sandbox/stop.sh"

cleanup() {
  local status=$?
  if [ $keep -eq 1 ] && [ $status -eq 0 ]; then return; fi
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  # Without the mark itself, so that stop.sh and what it runs are not taken
  # for processes of the sandbox.
  env -u BREVOCK_DEMO_SANDBOX "$sandbox/stop.sh" --quiet || true
  rm -rf "$sandbox"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

say "Install into the sandbox $sandbox"
explain <<'TEXT'
cmake --install lays the system out as on a real machine: the daemon and
utilitylauncher as application bundles under libexec, the tools under bin.
install-standins.sh then puts the stand-ins where the maker's software lives
under the sandbox's system root: the scan receiver as the Kestrio
application, peerapp as the Network Card Reader and the printer utility, the
scanner library (which hands what it is given to the simulated device), and a
recording `open`.
TEXT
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
explain <<'TEXT'
The device's panel lets the user pick where a scan goes. Its list starts with
two fixed destinations, 0 "Scan to File" and 1 "To Clipboard", followed from 2
on by the applications kept in the Kestrio application's preferences (its
"ApplicationList"). Two applications are added here, as a user would; each
only writes down which file it was asked to open. A networked device at
127.0.0.2 is also mapped to SANE's second test scanner (the receiver's
NetworkDevices setting).
TEXT
"$receiver" destinations add "/Applications/Image Editor" >/dev/null
"$receiver" destinations add /Applications/Preview.app --panel-name Preview.app | show
# A network scan request from 127.0.0.2 goes to the second test scanner.
"$bin/brevock-defaults" write com.brevock.scanreceiver NetworkDevices -dict 127.0.0.2 test:1

say "Start buttonmonitor"
explain <<'TEXT'
buttonmonitor is the background daemon: no window, no settings of its own. It
watches for the device on USB and reads its panel's buttons, listens on the
local message port "TESKAL_HID_MSG_PORT" for the messages about a networked
device, and turns both into events for the maker's applications, launching
an application with its event when it is not running. It keeps a few status
values in the scanner library's preferences, where other programs read them.
Here the system's `open` is the recording stand-in, first on its PATH.
TEXT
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
explain <<'TEXT'
devicesim plugs in a simulated Z417-Z619 (USB vendor 2fb7, product 0417) whose
panel reports three values: the kind of button pressed, the destination chosen
and the resolution. The daemon notices it, starts reading its panel, and
pushes the destination list to it through the maker's scanner library (its
"DeviceParameterSet" call), which hands the list on to the device. The panel
then shows:
TEXT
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
# png_colour FILE: "colour" or "grey", from the colour type in the PNG header.
png_colour() {
  case $(od -An -tu1 -j25 -N1 "$1" | tr -d ' ') in
    0|4) echo grey ;;
    *) echo colour ;;
  esac
}
# The scans made, in order, with what made them and the receiver's pid.
scans=() scan_origins=() scan_pids=()
# scan N ORIGIN: shows the scan receiver's record of its N-th scan request
# (the request, the scan, the saved file) and keeps the file's path.
scan() {
  local number=$1 origin=$2 line path pid
  line=$(wait_for "$run/scanreceiver-events.log" '"kind":"request","pid":[0-9]*,"request":'"$number"',')
  printf '   scan receiver (pid %s): request %s received: destination %s, rsln %s, network %s%s\n' \
    "$(printf '%s' "$line" | field pid)" "$number" "$(printf '%s' "$line" | field destination)" \
    "$(printf '%s' "$line" | field rsln)" "$(printf '%s' "$line" | field network)" \
    "$(printf '%s' "$line" | sed -nE 's/.*"address":"([^"]+)".*/, from \1/p')"
  line=$(wait_for "$run/scanreceiver-events.log" '"kind":"(saved|opened|clipboard|failed|cancelled|refused)","pid":[0-9]*,"request":'"$number"',')
  case $line in
    *'"kind":"failed"'*|*'"kind":"refused"'*|*'"kind":"cancelled"'*)
      fail "scan receiver: request $number failed: $(printf '%s' "$line" | sed -E 's/.*"reason":"([^"]*)".*/\1/')" ;;
  esac
  grep -E '"kind":"started","pid":[0-9]*,"request":'"$number"',' "$run/scanreceiver-events.log" | tail -n 1 |
    sed -E 's/.*"device":"([^"]*)".*"width":([0-9]*),"height":([0-9]*),"dpi":([0-9.]*).*"mode":"([^"]*)".*/   scanned on \1: \2 x \3 pixels at \4 dpi, \5/'
  path=$(printf '%s' "$line" | sed -E 's/.*"path":"([^"]*)".*/\1/')
  pid=$(printf '%s' "$line" | field pid)
  printf '   scan receiver (pid %s): saved %s (%s pixels, PNG header read back)\n' "$pid" "$path" "$(png_size "$path")"
  scans+=("$path")
  scan_origins+=("$origin")
  scan_pids+=("$pid:$number")
}

say "A panel scan press: kind 1 (colour) to Scan to File; the daemon launches Kestrio with the event"
explain <<'TEXT'
The panel's buttons report a kind: 1 and 3 ask for a colour scan, 2 for a grey
one, 7 opens Image Capture, 8 asks for the destination list again (0 is no
button). With a scan kind come the destination's index in the panel's list
and the resolution, rsln: 1 = 75, 2 = 150, 3 = 300, 4 = 600, 5 = 1200 dpi
(0, none chosen: the receiver's default, 300 dpi).

The daemon turns a scan kind into the Apple Event 'BMon'/'z411' (for kind 2,
'z412') to the Kestrio application (creator 'LA07'), carrying the
destination index, rsln, the network flag 'NtSc' (false: this press came from
the USB panel) and the device's address 'rmip' (empty here). Kestrio is not
running yet, so the daemon launches it with the event. Here Kestrio is the
scan receiver: it scans on SANE's first test scanner and, for destination 0,
saves a PNG in the Scans folder of the user's pictures.
TEXT
"$standins/devicesim" press --kind 1 --id "$devicesim_id"
echo "   devicesim: kind 1 pressed (no destination or resolution chosen: both 0)"
scan 1 "panel, kind 1"

say "A second press: kind 2 (grey), destination 3 = Preview, rsln 3 = 300 dpi; it reaches the running receiver"
explain <<'TEXT'
Now the receiver runs, so the daemon only sends it the event: 'BMon'/'z412',
a grey scan, for destination 3. The receiver scans, saves the file, and
starts that destination's application with the file's path.
TEXT
"$standins/devicesim" press --kind 2 --direct 3 --rsln 3 --id "$devicesim_id"
echo "   devicesim: kind 2 pressed, destination 3, rsln 3"
scan 2 "panel, kind 2, to Preview"
wait_for "$run/opened.log" 'Preview opened' | show

say "Panel kind 7 opens Image Capture"
explain <<'TEXT'
For kind 7 the daemon runs "open /Applications/Image\ Capture.app" through
the shell; here the recording `open` stand-in writes the call down.
TEXT
"$standins/devicesim" press --kind 7 --id "$devicesim_id"
wait_for "$run/open.log" 'Image Capture' | show

say "Panel kind 8 asks for the destination list again"
explain <<'TEXT'
For kind 8 the daemon reads the Kestrio application's list afresh and pushes
it to the panel again through the scanner library: how a changed list
reaches the device without unplugging it.
TEXT
pushes=$(grep -c '"call":"DeviceParameterSet"' "$run/scannerlib.log")
"$standins/devicesim" press --kind 8 --id "$devicesim_id"
wait_for "$run/scannerlib.log" '"call":"DeviceParameterSet"' $((pushes + 1)) |
  sed -E 's/.*"strings":\[([^]]*)\].*/scanner library: DeviceParameterSet with [\1]/' | show

say "A network scan request from 127.0.0.2 (message 6; destination 2 = Image Editor, rsln 2 = 150 dpi)"
explain <<'TEXT'
A networked device's events reach the daemon as messages on its port
"TESKAL_HID_MSG_PORT", sent by a process on this machine that talks to the
device; brevock-netevent stands in for it. Message 6 carries the device's 8-byte panel
report and its IPv4 address; this one is a scan request of kind 1 (colour)
for destination 2 at rsln 2. The daemon records the address in its status
values and sends the same 'BMon'/'z411' event, now with the network flag true
and 'rmip' = 127.0.0.2. The receiver scans on the device set for that address
(SANE's second test scanner, test:1) and hands the file to Image Editor.
TEXT
"$bin/brevock-netevent" scan --kind 1 --direct 2 --rsln 2 --from 127.0.0.2
echo "   brevock-netevent: message 6 sent: scan request, kind 1, destination 2, rsln 2, from 127.0.0.2"
scan 3 "network request from 127.0.0.2, to Image Editor"
wait_for "$run/opened.log" 'Image Editor opened' | show

say "A network scan starts (control 1): the destination list is pushed again"
explain <<'TEXT'
A message 6 can also be a control request. Control 1 says that a network scan
starts: the daemon marks it in its status values and pushes the destination
list through the scanner library again, so that the networked device offers
the same list.
TEXT
pushes=$(grep -c '"call":"DeviceParameterSet"' "$run/scannerlib.log")
"$bin/brevock-netevent" control start --from 127.0.0.2
wait_for "$run/scannerlib.log" '"call":"DeviceParameterSet"' $((pushes + 1)) |
  sed -E 's/.*"strings":\[([^]]*)\].*/scanner library: DeviceParameterSet with [\1]/' | show

say "The network scan ends (control 153)"
explain <<'TEXT'
Control 153 ends the network scan: the daemon clears the remote address in
its status values and calls the scanner library's EndNetworkScan.
TEXT
"$bin/brevock-netevent" control end --from 127.0.0.2
wait_for "$run/scannerlib.log" '"call":"EndNetworkScan"' | sed 's/^/scanner library: /' | show

say "A memory card is inserted in the networked device (message 7)"
explain <<'TEXT'
Message 7 says that a memory card was inserted in a networked device. The
daemon sends the event 'LN01'/'2007' to the Network Card Reader application
(creator 'NR01') with the card's values (CARD, DPRT) and the device's address
(DIPA), launching the application with it as it is not running; a user who
turned the notice off in that application's preferences gets nothing.
TEXT
"$bin/brevock-netevent" card --card 1 --dprt 2 --from 127.0.0.2
wait_for "$run/peerapp-NR01.log" '"class":"LN01"' | event_line | sed 's/^/Network Card Reader: /' | show

say "The status values, as other programs read them: brevock-defaults -currentHost read com.brevock.aio.scannerlib.c36"
explain <<'TEXT'
The daemon keeps its status in the scanner library's preference domain (for
this host):
IsNetworkScanning, whether the latest request came from a networked device
(a panel press sets it back to false); RemoteIPAddress, the address of the
networked device being served (emptied when its scan ended); UNIQUE_NUMBER,
the last number of that address; SCAN_DATA_MESSAGE_PORT, the port where scan
data is read.
TEXT
"$bin/brevock-defaults" -currentHost read com.brevock.aio.scannerlib.c36 | show

say "KestrioLauncher: brings Kestrio up for this model; the receiver reports its state"
explain <<'TEXT'
KestrioLauncher is the command-line tool that brings the Kestrio application
up for this model: it sends 'Lchr'/'Z417' (launching Kestrio with it when it
is not running) and prints a trace of its steps. The receiver answers with
its state.
TEXT
# Its output goes to a file: an application it launches inherits it, and a
# pipe would stay open for as long as that application runs.
"$bin/KestrioLauncher" >"$sandbox/launcher.out"
grep -E "(AESend|LaunchApplication) returned|applist" "$sandbox/launcher.out" | sed 's/^/KestrioLauncher: /' | show
wait_for "$run/scanreceiver-events.log" '"kind":"state"' | sed -E 's/.*"state":"([^"]*)".*/scan receiver: \1/' | show

say "KestrioLauncher postinstallMode: the post-install notice, since no application list is stored yet"
explain <<'TEXT'
With "postinstallMode" it sends the post-install notice 'Pevt'/'Z417'
instead, and only while its own preferences hold no application list. The
notice is addressed to creator 'LA06', which does not run here (AESend gives
-600, no such process), so the launcher starts the Kestrio executable with
it. That second receiver hands the notice to the running one and ends; the
receiver would create a destination list if there were none.
TEXT
"$bin/KestrioLauncher" postinstallMode >"$sandbox/launcher.out" 2>&1
grep -E "(AESend|LaunchApplication) returned|applist" "$sandbox/launcher.out" | sed 's/^/KestrioLauncher: /' | show
wait_for "$run/scanreceiver-events.log" '"kind":"post-install"' |
  sed -E 's/.*"pid":([0-9]*).*"result":"([^"]*)".*/scan receiver (pid \1): post-install: \2/' | show

utilitylauncher=$prefix/libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher
say "utilitylauncher starts the printer utility"
explain <<'TEXT'
utilitylauncher is the small desktop application behind the printer
utility's icon: it starts the maker's printer utility (creator 'LP07') with
the series name as its one argument, and quits.
TEXT
"$utilitylauncher" >/dev/null 2>&1
wait_for "$run/peerapp-LP07.log" '"kind":"start"' |
  sed -E 's/.*"pid":([0-9]*).*"name":"([^"]*)".*"args":\[([^]]*)\].*/printer utility "\2" started, pid \1, arguments [\3]/' | show

say "utilitylauncher again: the running utility comes to the front and is un-minimised"
explain <<'TEXT'
When the utility runs already, utilitylauncher finds it in the process list,
brings it to the front and un-minimises its window (an AppleScript run by
osascript) instead of starting a second one.
TEXT
"$utilitylauncher" >/dev/null 2>&1
wait_for "$run/peerapp-LP07.log" '"kind":"front"' | sed 's/^/printer utility: /' | show
wait_for "$run/peerapp-LP07.log" '"kind":"unminimize"' | sed 's/^/printer utility: /' | show

if [ $keep -eq 0 ]; then
  say "buttonmonitor stops on SIGTERM"
  explain <<'TEXT'
The daemon runs until SIGTERM or SIGINT (what systemd sends when its user
service stops): it lets go of the device and its port and exits with status 0.
TEXT
  kill -TERM "$daemon_pid"
  status=0
  wait "$daemon_pid" || status=$?
  daemon_pid=
  echo "   buttonmonitor exited with status $status"
  [ $status -eq 0 ] || fail "buttonmonitor exited with status $status"
fi

say "The scanned images"
explain <<'TEXT'
The two panel presses and the network request each made a PNG file in the
Scans folder of the user's pictures folder (here the sandbox's home, as it
has no user-dirs.dirs):
TEXT
[ ${#scans[@]} -gt 0 ] || fail "no scan was saved"
for i in "${!scans[@]}"; do
  file=${scans[$i]}
  [ -f "$file" ] || fail "the scan $file is not there"
  printf '   %s  %s pixels, %s bytes, %s (%s)\n' "$file" "$(png_size "$file")" "$(stat -c %s "$file")" \
    "$(png_colour "$file")" "${scan_origins[$i]}"
done
# The receiver's thumbnail of the first scan, which it made for its
# notification; outside the sandbox when the sandbox is about to go.
thumbnail=$HOME/.cache/scanreceiver/thumbnails/scan-${scan_pids[0]%%:*}-${scan_pids[0]#*:}.png
[ -f "$thumbnail" ] || thumbnail=${scans[0]}
if [ -z "$user_display" ]; then
  echo "   (no display here, so no image is opened)"
elif ! command -v xdg-open >/dev/null 2>&1; then
  echo "   (xdg-open is not installed, so no image is opened)"
else
  if [ $keep -eq 0 ]; then
    copy=$(mktemp "${TMPDIR:-/tmp}/brevock-scan-thumbnail-XXXXXX.png")
    cp "$thumbnail" "$copy"
    thumbnail=$copy
  fi
  echo "   opening the first scan's thumbnail ($(png_size "$thumbnail") pixels): $thumbnail"
  env -i "${user_env[@]}" setsid xdg-open "$thumbnail" </dev/null >/dev/null 2>&1 &
fi

if [ $keep -eq 1 ]; then
  say "The sandbox stays, with buttonmonitor (pid $daemon_pid) and what it started still running"
  explain <<'TEXT'
To drive it by hand, set the sandbox's environment in a shell and use the
tools:
TEXT
  cat <<HELP | show
export PLATFORM_ROOT=$root HOME=$HOME PLATFORM_RUNTIME_DIR=$run PLATFORM_IOKIT_BACKEND=registry
export SANE_CONFIG_DIR=$SANE_CONFIG_DIR SCANRECEIVER_EVENT_LOG=$SCANRECEIVER_EVENT_LOG
$standins/devicesim press --kind 1          # a panel scan press
$standins/devicesim panel                   # what the panel shows
$bin/brevock-netevent scan --kind 1 --direct 2 --rsln 3 --from 127.0.0.2
$bin/scanreceiver destinations list
ls $HOME/Scans                         # the scans
tail -f $run/scanreceiver-events.log $run/scannerlib.log
HELP
  echo
  echo "When you are done, this one command stops everything the demo started and removes the sandbox:"
  echo "   $sandbox/stop.sh"
  exit 0
fi

echo "   (the sandbox is removed now; run the demo with --keep to keep these files)"
echo
echo "Demo complete."
