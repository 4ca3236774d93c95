#!/usr/bin/env bash
# Puts the stand-ins for the outside applications where the system looks for
# them, under a system root (what PLATFORM_ROOT names):
#   install-standins.sh [--kestrio scanreceiver|peerapp] [--receiver-only] ROOT [PREFIX]
# PREFIX is where `cmake --install` put the system (default: this script's
# ../../.. when installed as PREFIX/lib/brevock/standins/install-standins.sh).
# --kestrio chooses what stands at the Kestrio application's place: the scan
# receiver, which scans through SANE (the default), or peerapp, which only
# records the events it gets. --receiver-only installs the scan receiver there
# and nothing else (for a machine with a real scanner and a root of its own).
#   ROOT/Library/Printers/Brevock/2007/Brevock Kestrio.app               scanreceiver or peerapp, creator 'LA07'
#   ROOT/Library/Printers/Brevock/2007/Brevock Network Card Reader.app   peerapp, creator 'NR01'
#   ROOT/Library/Printers/Brevock/2007/Brevock Printer Utility.app       peerapp, creator 'LP07'
#   ROOT/Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/
#        Contents/SharedSupport/Z417-Z619ScannerLib.bundle               the scanner library
#   ROOT/System/Library/Frameworks/System.framework
#   ROOT/usr/bin/osascript                                               the runner stand-in
#   ROOT/bin/ps        lists running programs by executable name, as "ps -xc" does
#   ROOT/bin/open      records each call in $OPEN_LOG (default open.log in the runtime
#                      directory); the daemon's shell finds it when ROOT/bin is first on PATH
#   ROOT/tmp
set -euo pipefail
usage() {
  echo "usage: install-standins.sh [--kestrio scanreceiver|peerapp] [--receiver-only] ROOT [PREFIX]" >&2
  exit 2
}
kestrio=scanreceiver
receiver_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --kestrio)
      [ $# -ge 2 ] || usage
      kestrio=$2
      shift 2 ;;
    --receiver-only) receiver_only=1; kestrio=scanreceiver; shift ;;
    --*) usage ;;
    *) break ;;
  esac
done
case $kestrio in scanreceiver|peerapp) ;; *) usage ;; esac
if [ $# -lt 1 ]; then usage; fi
root=$1
prefix=${2:-$(cd "$(dirname "$0")/../../.." && pwd)}
standins=$prefix/lib/brevock/standins
framework=$prefix/lib/brevock/root/System/Library/Frameworks/System.framework
printers=$root/Library/Printers/Brevock/2007

# peer_bundle NAME CREATOR: peerapp as the application NAME.app.
peer_bundle() {
  local name=$1 creator=$2 bundle=$printers/$1.app
  mkdir -p "$bundle/Contents/MacOS"
  cat > "$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>$name</string>
<key>CFBundleName</key><string>$name</string>
<key>CFBundleSignature</key><string>$creator</string>
<key>CFBundleIdentifier</key><string>com.brevock.standin.$creator</string>
</dict></plist>
PLIST
  install -m 0755 "$standins/bin/peerapp" "$bundle/Contents/MacOS/$name"
}

# The scan receiver as the Kestrio application: the bundle the system's
# install put in its own root, with the clipboard server beside the receiver,
# where it looks first.
receiver_bundle() {
  local bundle="$printers/Brevock Kestrio.app"
  local installed="$prefix/lib/brevock/root/Library/Printers/Brevock/2007/Brevock Kestrio.app"
  rm -rf "$bundle"
  mkdir -p "$printers"
  cp -R "$installed" "$bundle"
  install -m 0755 "$prefix/libexec/brevock/scanclipboard" "$bundle/Contents/MacOS/scanclipboard"
}

if [ "$kestrio" = scanreceiver ]; then
  receiver_bundle
else
  peer_bundle "Brevock Kestrio" LA07
fi
if [ $receiver_only -eq 1 ]; then exit 0; fi
peer_bundle "Brevock Network Card Reader" NR01
peer_bundle "Brevock Printer Utility" LP07

scanner="$root/Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/Contents/SharedSupport"
mkdir -p "$scanner" "$root/System/Library/Frameworks" "$root/usr/bin" "$root/bin" "$root/tmp"
rm -rf "$scanner/Z417-Z619ScannerLib.bundle" "$root/System/Library/Frameworks/System.framework"
cp -R "$standins/Z417-Z619ScannerLib.bundle" "$scanner/"
cp -R "$framework" "$root/System/Library/Frameworks/"
install -m 0755 "$standins/bin/osascript" "$root/usr/bin/osascript"

cat > "$root/bin/ps" <<'PS'
#!/bin/sh
# One line per running process, named by its executable's file name.
echo "  PID   TT  STAT      TIME COMMAND"
for dir in /proc/[0-9]*; do
  exe=$(tr '\0' '\n' < "$dir/cmdline" 2>/dev/null | head -n 1) || continue
  [ -n "$exe" ] && printf '%5s   ??  S      0:00.00 %s\n' "${dir#/proc/}" "${exe##*/}"
done
PS
cat > "$root/bin/open" <<'OPEN'
#!/bin/sh
# Records the call instead of opening anything, one line per call in one
# write: in $OPEN_LOG, else in open.log in the runtime directory, found as the
# platform layer finds it, and only while that directory is one the layer
# would use (a directory of this user's, mode 0700); never in a shared folder.
# The log is opened without following a symbolic link at its name.
line=open
for argument in "$@"; do line="$line [$argument]"; done
log=${OPEN_LOG:-}
if [ -z "$log" ]; then
  if [ -n "${PLATFORM_RUNTIME_DIR:-}" ]; then
    dir=$PLATFORM_RUNTIME_DIR
  elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    dir=$XDG_RUNTIME_DIR/platform
  else
    home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
    host=$(uname -n | tr / _)
    host=${host%%.*}
    dir=$home/.cache/platform/${host:-localhost}
  fi
  if [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] && [ "$(stat -c %a "$dir")" = 700 ]; then
    log=$dir/open.log
  fi
fi
if [ -n "$log" ]; then
  printf '%s\n' "$line" | (umask 077 && dd of="$log" bs=65536 oflag=append,nofollow conv=notrunc status=none) 2>/dev/null
fi
exit 0
OPEN
chmod 0755 "$root/bin/ps" "$root/bin/open"
