#!/usr/bin/env bash
# Makes the Debian packages from this build tree, checks them with lintian,
# unpacks them into a throw-away root and runs the system from there:
#   package_test.sh SOURCE_DIR BUILD_DIR
# - lintian: no error, and no warning but those docs/packaging.md explains;
# - the stand-ins are in their own package, off the PATH, sharing no file
#   with the system's; every command on the PATH has a manual page, and every
#   installed page renders without warnings; the desktop entry is valid;
# - every installed program and tool answers --help and --version, and a bad
#   option with status 2;
# - the installed daemon serves its port in a sandbox, brevock-netevent from
#   the package reaches it, brevock-defaults reads what it stored, it makes
#   no system call and opens no socket family that its unit's filters refuse,
#   and it ends on SIGTERM with status 0;
# - the stand-ins' script lays out a system root from the packages in which
#   the daemon launches the Kestrio stand-in with a scan request.
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d /tmp/brevock-package-XXXXXX)
daemon_pid=
traced_pid=
# Ends the applications the daemon launched: every process, but the daemon,
# whose program lies in this test's folder.
stop_launched() {
  local proc exe
  for proc in /proc/[0-9]*; do
    [ "${proc#/proc/}" = "${traced_pid:-}" ] && continue
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in "$work"/*) kill -TERM "${proc#/proc/}" 2>/dev/null || true ;; esac
  done
}
cleanup() {
  if [ -n "$traced_pid" ]; then kill -KILL "$traced_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
  stop_launched
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The lintian warnings that docs/packaging.md explains; any other fails.
explained_warnings=(initial-upload-closes-no-bugs)

grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build_dir/CMakeCache.txt" ||
  fail "the packages need a tree configured for /usr: cmake -S $source_dir -B $build_dir -DCMAKE_INSTALL_PREFIX=/usr"

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
system_deb=$(ls "$work"/packages/brevock-aio_*.deb)
standins_deb=$(ls "$work"/packages/brevock-aio-standins_*.deb)

# lintian, as root too (the CI runs as root).
lintian --allow-root --pedantic --display-info --no-tag-display-limit "$system_deb" "$standins_deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi
while read -r line; do
  tag=$(awk '{print $3}' <<<"$line")
  printf '%s\n' "${explained_warnings[@]}" | grep -qx -- "$tag" || fail "lintian warning not explained in docs/packaging.md: $line"
done < <(grep -E '^W: ' "$work/lintian.log" || true)
grep -qE '^[EW]: .*(lintian|internal)' "$work/lintian.log" && fail "lintian did not run: $(cat "$work/lintian.log")"

x=$work/x
mkdir -p "$x"
dpkg-deb -x "$system_deb" "$x"
dpkg-deb -x "$standins_deb" "$x"
dpkg-deb -c "$system_deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/system.files"
dpkg-deb -c "$standins_deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/standins.files"
shared=$(comm -12 "$work/system.files" "$work/standins.files")
[ -z "$shared" ] || fail "files in both packages: $shared"
if grep -E '^\./(usr/)?s?bin/' "$work/standins.files"; then fail "the stand-ins package puts programs on the PATH"; fi
for path in usr/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor usr/bin/KestrioLauncher \
  usr/libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher usr/bin/brevock-defaults usr/bin/brevock-netevent \
  usr/lib/systemd/user/buttonmonitor.service usr/lib/udev/rules.d/70-brevock-aio.rules \
  usr/lib/brevock/root/System/Library/Frameworks/System.framework/Contents/MacOS/System \
  usr/share/doc/brevock-aio/copyright usr/share/doc/brevock-aio/changelog.Debian.gz; do
  grep -qx "./$path" "$work/system.files" || fail "the system package lacks /$path"
done
grep -q 'TAG+="uaccess"' "$x/usr/lib/udev/rules.d/70-brevock-aio.rules" || fail "the udev rule gives no uaccess"
grep -qx 'ExecStart=/usr/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor' "$x/usr/lib/systemd/user/buttonmonitor.service" ||
  fail "the unit does not start the packaged daemon"

# Every command on the PATH has its page; every page renders cleanly.
for command in "$x"/usr/bin/*; do
  name=$(basename "$command")
  [ -f "$x/usr/share/man/man1/$name.1.gz" ] || fail "/usr/bin/$name has no manual page"
done
for page in "$x"/usr/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
desktop-file-validate "$x"/usr/share/applications/*.desktop || fail "the desktop entry is not valid"

# The installed daemon in a sandbox, under strace to see what its unit's
# filters must let through.
# sandbox N: a home and runtime directory of their own; a scanner the
# daemon's receiver may open is SANE's test backend, never one on the network.
sandbox() {
  mkdir -p "$work/home$1" "$work/run$1" "$work/sane"
  chmod 700 "$work/home$1" "$work/run$1"
  echo test >"$work/sane/dll.conf"
  export HOME=$work/home$1 PLATFORM_RUNTIME_DIR=$work/run$1 PLATFORM_IOKIT_BACKEND=registry SANE_CONFIG_DIR=$work/sane
  unset PLATFORM_FAIL
}
wait_for_port() {
  for _ in $(seq 200); do
    [ -S "$PLATFORM_RUNTIME_DIR/TESKAL_HID_MSG_PORT" ] && return 0
    sleep 0.1
  done
  fail "the installed daemon does not serve its port"
}
# stop_daemon [PID]: SIGTERM to the daemon (PID, when strace runs it), then
# its status, which strace passes on.
stop_daemon() {
  kill -TERM "${1:-$daemon_pid}"
  local status=0
  wait "$daemon_pid" || status=$?
  daemon_pid=
  [ $status -eq 0 ] || fail "the installed daemon exited with status $status: $(cat "$work/daemon.out")"
}
daemon=$x/usr/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor

# start_daemon N: the installed daemon under strace, its calls and those of
# the processes it starts in trace.N; traced_pid is the daemon itself.
start_daemon() {
  strace -f -qq -o "$work/trace.$1" "$daemon" >"$work/daemon.out" 2>&1 &
  daemon_pid=$!
  traced_pid=
  for _ in $(seq 200); do
    traced_pid=$(pgrep -P "$daemon_pid" || true)
    [ -n "$traced_pid" ] && break
    sleep 0.1
  done
  [ -n "$traced_pid" ] || fail "strace did not start the daemon"
  wait_for_port
}

sandbox 1
export PLATFORM_ROOT=$x/usr/lib/brevock/root
start_daemon 1
"$x/usr/bin/brevock-netevent" scan --kind 1 --direct 2 --rsln 3 --from 127.0.0.7 || fail "brevock-netevent could not send"
"$x/usr/bin/brevock-netevent" card --card 1 --dprt 2 --from 127.0.0.7 || fail "brevock-netevent could not send the card"
value() { "$x/usr/bin/brevock-defaults" -currentHost read com.brevock.aio.scannerlib.c36 "$1" 2>/dev/null || true; }
# The address is the last value the scan request writes.
for _ in $(seq 200); do
  [ "$(value RemoteIPAddress)" = 127.0.0.7 ] && break
  sleep 0.1
done
[ "$(value UNIQUE_NUMBER)" = 7 ] || fail "the daemon did not store UNIQUE_NUMBER 7: '$(value UNIQUE_NUMBER)'"
[ "$(value RemoteIPAddress)" = 127.0.0.7 ] || fail "RemoteIPAddress: '$(value RemoteIPAddress)'"
[ "$(value SCAN_DATA_MESSAGE_PORT)" = TESKAL_READ_MSG_PORT ] || fail "SCAN_DATA_MESSAGE_PORT: '$(value SCAN_DATA_MESSAGE_PORT)'"
# The request launched the packaged scan receiver (which finds no scanner for
# that address and says so); strace follows it too, so it is stopped first.
receiver_runs() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/exe" 2>/dev/null)" = "$PLATFORM_ROOT/Library/Printers/Brevock/2007/Brevock Kestrio.app/Contents/MacOS/Brevock Kestrio" ] && return 0
  done
  return 1
}
for _ in $(seq 200); do
  receiver_runs && break
  sleep 0.1
done
receiver_runs || fail "the scan request did not launch the packaged scan receiver"
stop_launched
stop_daemon "$traced_pid"
# The packaged root reaches the machine's own programs: an application the
# user adds to the destination list by its path on the machine is found
# there, as the receiver's launch will find it. (Unpacked here, the root's
# usr/bin leads to the unpacked /usr/bin, which holds the package's programs.)
added=$("$x/usr/bin/scanreceiver" destinations add /usr/bin/KestrioLauncher --panel-name Launcher 2>&1) ||
  fail "a program of the machine could not be added under the packaged root: $added"
"$x/usr/bin/scanreceiver" destinations list | grep -q '/usr/bin/KestrioLauncher' || fail "the added program is not listed"

# The stand-ins package lays out a system root in which the daemon launches
# the Kestrio stand-in with a panel-less network scan request.
sandbox 2
export PLATFORM_ROOT=$work/root
"$x/usr/lib/brevock/standins/install-standins.sh" --kestrio peerapp "$PLATFORM_ROOT" "$x/usr" || fail "install-standins.sh from the package failed"

# Every installed program and tool answers --help (its usage, on standard
# output) and --version ("NAME VERSION") with status 0, and a bad option with
# status 2 and a line that names it; the recording open written from the
# packages too. KestrioLauncher takes every argument for its mode, and the
# daemon ignores the arguments it does not know: both as their pages say.
version=$(dpkg-deb -f "$system_deb" Version)
version=${version%-*}
while IFS='|' read -r path name bad; do
  [ -x "$path" ] || fail "$path is not installed"
  out=$("$path" --help 2>"$work/cli.err") || fail "$name --help: status $?"
  if [[ $out != "usage: $name "* ]] || [ -s "$work/cli.err" ]; then fail "$name --help: '$out' $(cat "$work/cli.err")"; fi
  out=$("$path" --version 2>&1) || fail "$name --version: status $?"
  [ "$out" = "$name $version" ] || fail "$name --version: '$out', not '$name $version'"
  [ -n "$bad" ] || continue
  cli_status=0
  "$path" "$bad" >/dev/null 2>"$work/cli.err" || cli_status=$?
  [ $cli_status -eq 2 ] || fail "$name $bad: status $cli_status, not 2"
  grep -qx "$name: unknown option $bad" "$work/cli.err" || fail "$name $bad: $(cat "$work/cli.err")"
done <<PROGRAMS
$x/usr/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor|buttonmonitor|
$x/usr/libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher|utilitylauncher|--bogus
$x/usr/bin/brevock-defaults|defaults|--bogus
$x/usr/bin/brevock-netevent|netevent|--bogus
$x/usr/bin/scanreceiver|scanreceiver|--bogus
$x/usr/libexec/brevock/scanclipboard|scanclipboard|--bogus
$x/usr/lib/brevock/standins/bin/peerapp|peerapp|--bogus
$x/usr/lib/brevock/standins/bin/devicesim|devicesim|--bogus
$x/usr/lib/brevock/standins/bin/osascript|osascript|--bogus
$x/usr/lib/brevock/standins/install-standins.sh|install-standins.sh|--bogus
$PLATFORM_ROOT/bin/open|open|--bogus
PROGRAMS
[ ! -e "$PLATFORM_RUNTIME_DIR/open.log" ] || fail "the recording open recorded --help, --version or a bad option"

start_daemon 2
"$x/usr/bin/brevock-netevent" scan --kind 2 --direct 1 --rsln 0 --from 127.0.0.9 || fail "brevock-netevent could not send"
for _ in $(seq 200); do
  grep -q '"class":"BMon"' "$PLATFORM_RUNTIME_DIR/peerapp-LA07.log" 2>/dev/null && break
  sleep 0.1
done
grep -q '"class":"BMon".*127.0.0.9' "$PLATFORM_RUNTIME_DIR/peerapp-LA07.log" || fail "the scan request did not reach the Kestrio stand-in"
# strace ends once every process it follows has.
stop_launched
stop_daemon "$traced_pid"

# Both runs, the launch of an application included, within the unit's
# SystemCallFilter=@system-service and RestrictAddressFamilies=.
declare -A groups
group=
while read -r word _; do
  case $word in
    @*) if [ -z "$group" ]; then group=$word; else groups[$group]+=" $word"; fi ;;
    '#'*) ;;
    '') group= ;;
    *) [ -n "$group" ] && groups[$group]+=" $word" ;;
  esac
done < <(systemd-analyze syscall-filter --no-pager 2>/dev/null; echo)
declare -A allowed
expand() {
  local member
  for member in ${groups[$1]}; do
    case $member in
      @*) expand "$member" ;;
      *) allowed[$member]=1 ;;
    esac
  done
}
expand @system-service
[ ${#allowed[@]} -gt 100 ] || fail "could not read the @system-service set"
unit=$x/usr/lib/systemd/user/buttonmonitor.service
grep -qx 'SystemCallFilter=@system-service' "$unit" || fail "the unit's system call filter is not the one checked here"
for call in $(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$work"/trace.* | sort -u); do
  [ -n "${allowed[$call]:-}" ] || fail "the daemon calls $call, which the unit's filter refuses"
done
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in $(grep -hoE 'socket\(AF_[A-Z0-9]+' "$work"/trace.* | sed 's/socket(//' | sort -u); do
  grep -qw -- "$family" <<<"$families" || fail "the daemon opens an $family socket, which the unit refuses"
done

echo "packages built, lintian clean, installed daemon served its port and ended with status 0"
