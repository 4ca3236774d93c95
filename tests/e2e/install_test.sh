#!/usr/bin/env bash
# Installs the build into a fresh prefix (through DESTDIR, as a package build
# does), checks the layout and the user unit, and starts the installed daemon
# from there in a sandbox: it serves its port, takes a network message, and
# SIGTERM ends it with status 0.   install_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1
work=$(mktemp -d /tmp/brevock-install-XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix=/opt/brevock
DESTDIR=$work/dest cmake --install "$build_dir" --prefix "$prefix" >/dev/null
installed=$work/dest$prefix

for path in \
  libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor \
  libexec/buttonmonitor.app/Contents/Info.plist \
  libexec/buttonmonitor.app/Contents/Resources/en.lproj/Localizable.strings \
  libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher \
  libexec/utilitylauncher.app/Contents/Info.plist \
  libexec/utilitylauncher.app/Contents/Resources/MainMenu.interface \
  bin/KestrioLauncher bin/brevock-defaults bin/brevock-netevent libexec/brevock/defaults libexec/brevock/netevent \
  bin/scanreceiver \
  libexec/brevock/scanclipboard \
  lib/brevock/root/System/Library/Frameworks/System.framework/Contents/MacOS/System \
  lib/brevock/standins/bin/devicesim lib/brevock/standins/bin/peerapp lib/brevock/standins/bin/osascript \
  lib/brevock/standins/install-standins.sh \
  lib/brevock/standins/Z417-Z619ScannerLib.bundle/Contents/MacOS/Z417-Z619ScannerLib \
  lib/systemd/user/buttonmonitor.service; do
  [ -e "$installed/$path" ] || fail "$path was not installed"
done
unit=$installed/lib/systemd/user/buttonmonitor.service
grep -qx "ExecStart=$prefix/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor" "$unit" || fail "unit: $(cat "$unit")"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "unit has no KillSignal=SIGTERM"
grep -qx 'Restart=on-failure' "$unit" || fail "unit has no Restart=on-failure"

# By default the Kestrio application's place takes the scan receiver; alone,
# with --receiver-only, as on a machine with a real scanner.
kestrio="Library/Printers/Brevock/2007/Brevock Kestrio.app"
receiver="$installed/lib/brevock/root/$kestrio/Contents/MacOS/Brevock Kestrio"
[ "$(readlink -f "$installed/bin/scanreceiver")" = "$(readlink -f "$receiver")" ] ||
  fail "bin/scanreceiver is not the system root's Kestrio application"
"$installed/lib/brevock/standins/install-standins.sh" --receiver-only "$work/real" "$installed"
cmp -s "$work/real/$kestrio/Contents/MacOS/Brevock Kestrio" "$receiver" ||
  fail "the scan receiver is not the Kestrio application's executable"
grep -q '<string>LA07</string>' "$work/real/$kestrio/Contents/Info.plist" || fail "the receiver's bundle has no creator LA07"
[ "$(ls "$work/real/Library/Printers/Brevock/2007")" = "Brevock Kestrio.app" ] || fail "--receiver-only installed more"
"$installed/lib/brevock/standins/install-standins.sh" "$work/default" "$installed"
cmp -s "$work/default/$kestrio/Contents/MacOS/Brevock Kestrio" "$receiver" ||
  fail "the stand-ins' default Kestrio application is not the scan receiver"

# The stand-ins under a system root, from the installed files alone, with the
# recording stand-in at the Kestrio application's place.
root=$work/root
"$installed/lib/brevock/standins/install-standins.sh" --kestrio peerapp "$root" "$installed"
cmp -s "$root/$kestrio/Contents/MacOS/Brevock Kestrio" "$installed/lib/brevock/standins/bin/peerapp" || fail "peerapp is not Kestrio"
for path in "Library/Printers/Brevock/2007/Brevock Kestrio.app/Contents/MacOS/Brevock Kestrio" \
  "Library/Printers/Brevock/2007/Brevock Network Card Reader.app/Contents/Info.plist" \
  "Library/Printers/Brevock/2007/Brevock Printer Utility.app/Contents/MacOS/Brevock Printer Utility" \
  "Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/Contents/SharedSupport/Z417-Z619ScannerLib.bundle/Contents/Info.plist" \
  System/Library/Frameworks/System.framework/Contents/MacOS/System usr/bin/osascript bin/ps bin/open; do
  [ -e "$root/$path" ] || fail "stand-in $path is missing"
done

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/home" "$work/run"

# The open stand-in logs in the runtime directory: the one named, else the
# default in the home; nowhere when it cannot be used, and never through a
# link put at the log's name.
open_standin() { (unset OPEN_LOG PLATFORM_RUNTIME_DIR XDG_RUNTIME_DIR; export "$@"; "$root/bin/open" -a "Image Capture"); }
open_line='open [-a] [Image Capture]'
open_standin PLATFORM_RUNTIME_DIR="$work/run" || fail "the open stand-in failed"
[ "$(cat "$work/run/open.log")" = "$open_line" ] || fail "open.log: $(cat "$work/run/open.log" 2>&1)"
rm "$work/run/open.log"
host=$(uname -n | tr / _)
default_run=$work/home/.cache/platform/${host%%.*}
mkdir -p "$default_run"
chmod 700 "$default_run"
open_standin HOME="$work/home"
[ "$(cat "$default_run/open.log")" = "$open_line" ] || fail "open.log by default: $(cat "$default_run/open.log" 2>&1)"
mkdir -m 700 "$work/linked"
echo untouched > "$work/target"
ln -s "$work/target" "$work/linked/open.log"
open_standin PLATFORM_RUNTIME_DIR="$work/linked"
[ "$(cat "$work/target")" = untouched ] && [ -L "$work/linked/open.log" ] || fail "the open stand-in followed a link"
mkdir -m 777 "$work/shared"
chmod 777 "$work/shared"
open_standin PLATFORM_RUNTIME_DIR="$work/shared"
[ ! -e "$work/shared/open.log" ] || fail "the open stand-in logged in a directory open to others"
export PLATFORM_ROOT=$root HOME=$work/home PLATFORM_RUNTIME_DIR=$work/run PLATFORM_IOKIT_BACKEND=registry
unset PLATFORM_FAIL
"$installed/libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 200); do
  [ -S "$work/run/TESKAL_HID_MSG_PORT" ] && break
  sleep 0.1
done
[ -S "$work/run/TESKAL_HID_MSG_PORT" ] || fail "the installed daemon does not serve its port"
# A network scan request launches the Kestrio stand-in with the event.
"$installed/bin/brevock-netevent" scan --kind 2 --direct 1 --rsln 0 --from 127.0.0.9 || fail "netevent could not send"
for _ in $(seq 200); do
  grep -q '"class":"BMon"' "$work/run/peerapp-LA07.log" 2>/dev/null && break
  sleep 0.1
done
grep -q '"class":"BMon".*127.0.0.9' "$work/run/peerapp-LA07.log" || fail "the scan request did not reach Kestrio"
for pid in $(grep -o '"kind":"start","pid":[0-9]*' "$work/run/peerapp-LA07.log" | grep -o '[0-9]*$'); do
  kill -TERM "$pid" 2>/dev/null || true
done

kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ $status -eq 0 ] || fail "the installed daemon exited with status $status: $(cat "$work/daemon.out")"
echo "installed daemon served its port and ended on SIGTERM with status 0"
