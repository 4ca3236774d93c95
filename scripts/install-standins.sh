#!/usr/bin/env bash
# Puts the stand-ins for the outside applications where the system looks for
# them, under a system root (what PLATFORM_ROOT names):
#   install-standins.sh [--kestrio scanreceiver|peerapp] [--receiver-only] ROOT [PREFIX]
#   install-standins.sh --help | --version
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
# Like every tool of the system, it answers --help (usage on standard output)
# and --version with status 0, and says what was wrong with a command line
# with status 2; the version is the project's, as the installed stand-ins
# carry it, and the recording open gets the same.
set -euo pipefail
synopsis='usage: install-standins.sh [--kestrio scanreceiver|peerapp] [--receiver-only] ROOT [PREFIX]
       install-standins.sh --help | --version
'
help() {
  printf '%s\n' "$synopsis"
  cat <<'HELP'
Puts the stand-ins of the package brevock-aio-standins where the Brevock
programs look for the maker's applications and the platform's commands, under
the system root ROOT (what PLATFORM_ROOT names when the programs run). PREFIX
is where the system is installed (default: the prefix this script lies in).

  --kestrio scanreceiver|peerapp   what stands at the Kestrio application's
                                   place: the scan receiver, which scans
                                   through SANE (the default), or peerapp,
                                   which records the events it gets
  --receiver-only                  put the scan receiver there and nothing else
  --help                           print this text and exit
  --version                        print the version and exit

See brevock-standins(7) for what goes where.
Exit status: 0 done; 1 a stand-in could not be put in place; 2 bad usage.
HELP
}
bad_usage() {
  printf 'install-standins.sh: %s\n%sRun '"'"'install-standins.sh --help'"'"' for more.\n' "$1" "$synopsis" >&2
  exit 2
}
# The project's version, as the stand-ins installed under PREFIX carry it.
version_of() {
  local answer
  answer=$("$1/lib/brevock/standins/bin/peerapp" --version 2>/dev/null) || answer=
  answer=${answer#peerapp }
  case $answer in
    '' | *[!0-9A-Za-z.+~-]*)
      echo "install-standins.sh: cannot tell the version: $1/lib/brevock/standins/bin/peerapp --version does not answer" >&2
      return 1 ;;
  esac
  printf '%s\n' "$answer"
}
default_prefix() { cd "$(dirname "$0")/../../.." && pwd; }

kestrio=scanreceiver
receiver_only=0
words=()
while [ $# -gt 0 ]; do
  case $1 in
    --help) help; exit 0 ;;
    --version)
      version=$(version_of "$(default_prefix)") || exit 1
      echo "install-standins.sh $version"
      exit 0 ;;
    --kestrio)
      [ $# -ge 2 ] || bad_usage "option --kestrio needs a value"
      kestrio=$2
      shift 2 ;;
    --receiver-only) receiver_only=1; shift ;;
    -?*) bad_usage "unknown option $1" ;;
    *) words+=("$1"); shift ;;
  esac
done
case $kestrio in
  scanreceiver | peerapp) ;;
  *) bad_usage "--kestrio must be scanreceiver or peerapp, not '$kestrio'" ;;
esac
[ $receiver_only -eq 0 ] || [ "$kestrio" = scanreceiver ] || bad_usage "--receiver-only puts the scan receiver in place; it does not go with --kestrio peerapp"
[ ${#words[@]} -ge 1 ] || bad_usage "no ROOT given"
[ ${#words[@]} -le 2 ] || bad_usage "unexpected argument ${words[2]}"
root=${words[0]}
prefix=${words[1]:-$(default_prefix)}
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
# The recording open carries the project's version for its --version.
version=$(version_of "$prefix")
sed "s/@VERSION@/$version/" > "$root/bin/open" <<'OPEN'
#!/bin/sh
# The platform's open command as a stand-in that opens nothing: it records
# each call instead, one line per call in one write: in $OPEN_LOG, else in
# open.log in the runtime directory, found as the platform layer finds it, and
# only while that directory is one the layer would use (a directory of this
# user's, mode 0700); never in a shared folder. The log is opened without
# following a symbolic link at its name.
#
# Like every tool of the system it answers --help and --version (status 0)
# and refuses an option it does not know (status 2), recording neither. It
# takes the options of the platform's command that say what to open and how,
# and records them as given; after --args every word is the application's.
version=@VERSION@
synopsis='usage: open [-a APPLICATION | -b BUNDLE_ID] [-e | -t | -f] [-F] [-W] [-R] [-n] [-g] [-j] [FILE...] [--args ARGUMENT...]
       open --help | --version
'
bad_usage() {
  printf 'open: %s\n%sRun '"'"'open --help'"'"' for more.\n' "$1" "$synopsis" >&2
  exit 2
}
line=open
for argument in "$@"; do line="$line [$argument]"; done
named=0
while [ $# -gt 0 ]; do
  case $1 in
    --help)
      printf '%s\n' "$synopsis"
      cat <<'HELP'
A stand-in for the platform's open command, for trying the Brevock programs in
a sandbox: it opens nothing, and records each call as one line,
"open [ARGUMENT] ...", in $OPEN_LOG, else in open.log in the runtime directory
($PLATFORM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/platform, else
$HOME/.cache/platform/HOST) while that is a directory of this user's with mode
0700; otherwise it records nothing. The daemon's shell runs it for the panel's
Image Capture button.

  -a APPLICATION   the application to open the files with, or to open
  -b BUNDLE_ID     the same, named by its bundle identifier
  -e, -t, -f, -F, -W, -R, -n, -g, -j
                   the platform's options of how to open, recorded as given
  --args ...       the rest of the words are the application's arguments
  --help           print this text and exit
  --version        print the version and exit

Exit status: 0 the call was recorded (or there was nowhere to record it);
2 bad usage.
HELP
      exit 0 ;;
    --version) echo "open $version"; exit 0 ;;
    --args) break ;;
    --) shift; [ $# -eq 0 ] || named=1; break ;;
    -a | -b)
      [ $# -ge 2 ] || bad_usage "option $1 needs a value"
      named=1
      shift 2 ;;
    -f) named=1; shift ;;
    -e | -t | -F | -W | -R | -n | -g | -j) shift ;;
    -?*) bad_usage "unknown option $1" ;;
    *) named=1; shift ;;
  esac
done
[ $named -eq 1 ] || bad_usage "no file or application given"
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
