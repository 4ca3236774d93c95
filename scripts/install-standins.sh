#!/usr/bin/env bash
# Puts the stand-ins for the outside applications where the system looks for
# them, under a system root (what PLATFORM_ROOT names):
#   install-standins.sh ROOT [PREFIX]
# PREFIX is where `cmake --install` put the system (default: this script's
# ../../.. when installed as PREFIX/lib/brevock/standins/install-standins.sh).
#   ROOT/Library/Printers/Brevock/2007/Brevock Kestrio.app               peerapp, creator 'LA07'
#   ROOT/Library/Printers/Brevock/2007/Brevock Network Card Reader.app   peerapp, creator 'NR01'
#   ROOT/Library/Printers/Brevock/2007/Brevock Printer Utility.app       peerapp, creator 'LP07'
#   ROOT/Library/Application Support/Brevock/Z417-Z619 Series Scanner.bundle/
#        Contents/SharedSupport/Z417-Z619ScannerLib.bundle               the scanner library
#   ROOT/System/Library/Frameworks/System.framework
#   ROOT/usr/bin/osascript                                               the runner stand-in
#   ROOT/bin/ps        lists running programs by executable name, as "ps -xc" does
#   ROOT/bin/open      records each call in $OPEN_LOG (default $PLATFORM_RUNTIME_DIR/open.log);
#                      the daemon's shell finds it when ROOT/bin is first on PATH
#   ROOT/tmp
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: install-standins.sh ROOT [PREFIX]" >&2
  exit 2
fi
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

peer_bundle "Brevock Kestrio" LA07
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
# Records the call instead of opening anything; one write per line.
line=open
for argument in "$@"; do line="$line [$argument]"; done
printf '%s\n' "$line" >> "${OPEN_LOG:-${PLATFORM_RUNTIME_DIR:-/tmp}/open.log}"
OPEN
chmod 0755 "$root/bin/ps" "$root/bin/open"
