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

# The stand-ins under a system root, from the installed files alone.
root=$work/root
"$installed/lib/brevock/standins/install-standins.sh" "$root" "$installed"
for path in "Library/Printers/Brevock/2007/Brevock Kestrio.app/Contents/MacOS/Brevock Kestrio" \
  "Library/Printers/Brevock/2007/Brevock Network Card Reader.app/Contents/Info.plist" \
  "Library/Printers/Brevock/2007/Brevock Printer Utility.app/Contents/MacOS/Brevock Printer Utility" \
  "Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/Contents/SharedSupport/Z417-Z619ScannerLib.bundle/Contents/Info.plist" \
  System/Library/Frameworks/System.framework/Contents/MacOS/System usr/bin/osascript bin/ps bin/open; do
  [ -e "$root/$path" ] || fail "stand-in $path is missing"
done

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/home" "$work/run"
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
"$installed/bin/brevock-netevent" scan --kind 2 --direct 1 --rsln 0 --from 10.0.0.9 || fail "netevent could not send"
for _ in $(seq 200); do
  grep -q '"class":"BMon"' "$work/run/peerapp-LA07.log" 2>/dev/null && break
  sleep 0.1
done
grep -q '"class":"BMon".*10.0.0.9' "$work/run/peerapp-LA07.log" || fail "the scan request did not reach Kestrio"
for pid in $(grep -o '"kind":"start","pid":[0-9]*' "$work/run/peerapp-LA07.log" | grep -o '[0-9]*$'); do
  kill -TERM "$pid" 2>/dev/null || true
done

kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ $status -eq 0 ] || fail "the installed daemon exited with status $status: $(cat "$work/daemon.out")"
echo "installed daemon served its port and ended on SIGTERM with status 0"
