#!/usr/bin/env bash
# Runs the demo with --keep on an already built tree, then the one command it
# prints last, and checks that this command leaves no process of the sandbox
# (none whose program lies under the sandbox or whose environment names it)
# and no sandbox folder:  demo_keep_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp)
sandbox=

source "$(dirname "$0")/sandbox_processes.sh"

# Whatever happens, nothing of the sandbox stays behind this test.
cleanup() {
  if [ -n "$sandbox" ]; then
    processes_of "$sandbox" | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$sandbox"
  fi
  rm -f "$out"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Without a display, so that the demo opens no image viewer.
env -u DISPLAY -u WAYLAND_DISPLAY "$source_dir/scripts/demo.sh" --keep --no-build --build-dir "$build_dir" >"$out" 2>&1
status=$?
sandbox=$(sed -nE 's/^== ([0-9]+\. )?Install into the sandbox (\/tmp\/brevock-demo-[A-Za-z0-9]+)$/\2/p' "$out")
cat "$out"
[ $status -eq 0 ] || fail "demo --keep exited with status $status"
{ [ -n "$sandbox" ] && [ -d "$sandbox" ]; } || fail "the demo named no sandbox that is there"

# The last line is the command, alone on its line.
command=$(grep -v '^[[:space:]]*$' "$out" | tail -n 1 | sed -E 's/^[[:space:]]+//')
[[ $command == *"$sandbox"* ]] || fail "the last line is no command for the sandbox: $command"

before=$(processes_of "$sandbox")
echo "processes of the sandbox before the stop command:"
echo "$before"
grep -q '/buttonmonitor$' <<<"$before" || fail "the daemon does not run after demo --keep"
grep -q '/Brevock Kestrio$' <<<"$before" || fail "the scan receiver does not run after demo --keep"
grep -q '/Brevock Printer Utility$' <<<"$before" || fail "the printer utility does not run after demo --keep"

bash -c "$command" || fail "the stop command exited with status $?"

after=$(processes_of "$sandbox")
[ -z "$after" ] || fail "processes of the sandbox still run after the stop command:
$after"
[ ! -e "$sandbox" ] || fail "the sandbox $sandbox is still there"
echo "the stop command ended every process of the sandbox and removed it"
