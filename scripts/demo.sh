#!/usr/bin/env bash
# The demo: installs what is missing, builds, and runs the system in a
# throw-away sandbox (system root, home and runtime directory), printing what
# happens at each step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
scripts/build.sh build >/dev/null

sandbox=$(mktemp -d /tmp/brevock-demo-XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/root" "$sandbox/home" "$sandbox/run"
chmod 700 "$sandbox/home" "$sandbox/run"
export PLATFORM_ROOT="$sandbox/root" HOME="$sandbox/home" PLATFORM_RUNTIME_DIR="$sandbox/run"

defaults=build/tools/defaults/defaults
domain=com.brevock.aio.scannerlib.c36

echo "Sandbox: $sandbox"
echo "1. Publish the daemon's message port name in the scanner status store (current host):"
"$defaults" -currentHost write "$domain" SCAN_DATA_MESSAGE_PORT -string TESKAL_READ_MSG_PORT
echo "   $defaults -currentHost read $domain SCAN_DATA_MESSAGE_PORT -> $("$defaults" -currentHost read "$domain" SCAN_DATA_MESSAGE_PORT)"
echo "2. The whole status domain as another program sees it:"
"$defaults" -currentHost read "$domain" | sed 's/^/   /'
echo "3. The file on disk is a plain property list:"
xmllint --noout "$HOME"/Library/Preferences/ByHost/"$domain".*.plist && echo "   xmllint: well-formed"
