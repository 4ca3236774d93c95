#!/usr/bin/env bash
# The stand-ins' two scripts keep the command line of every other tool:
#   standin_scripts_test.sh BUILD_DIR VERSION
# install-standins.sh and the recording open it writes into a root answer
# --help (the usage on standard output) and --version ("NAME VERSION", the
# project's version) with status 0; bad usage is "NAME: what was wrong", the
# synopsis and a hint on standard error with status 2. None of these does
# anything else: the root stays as it was, and open records nothing. Where no
# option can stand (the value of -a, the application's words after --args),
# "--help" is only a word, and open records the call as before.
set -uo pipefail
build_dir=$1
version=$2
work=$(mktemp -d /tmp/brevock-standin-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

DESTDIR=$work/dest cmake --install "$build_dir" --prefix /usr >/dev/null || { echo "FAILED: cmake --install" >&2; exit 1; }
prefix=$work/dest/usr
script=$prefix/lib/brevock/standins/install-standins.sh
root=$work/root
"$script" --kestrio peerapp "$root" "$prefix" || { echo "FAILED: install-standins.sh" >&2; exit 1; }
open=$root/bin/open
mkdir -m 700 "$work/run"
export PLATFORM_RUNTIME_DIR=$work/run
unset OPEN_LOG
log=$work/run/open.log

# run PROGRAM ARGUMENT...: its status, standard output and error in
# $ran_status, $ran_out and $ran_err.
run() {
  "$@" >"$work/out" 2>"$work/err"
  ran_status=$?
  ran_out=$(cat "$work/out"; echo .)
  ran_out=${ran_out%.}
  ran_err=$(cat "$work/err"; echo .)
  ran_err=${ran_err%.}
}
root_listing() { (cd "$root" && find . | sort); }
before=$(root_listing)
words=()

for program in "$script" "$open"; do
  name=$(basename "$program")
  run "$program" --help
  [ $ran_status -eq 0 ] || fail "$name --help: status $ran_status"
  [ -z "$ran_err" ] || fail "$name --help wrote on standard error: $ran_err"
  [[ $ran_out == "usage: $name "* ]] || fail "$name --help: $ran_out"
  [[ $ran_out == *--version* && $ran_out == *"Exit status"* ]] || fail "$name --help lacks --version or the exit status: $ran_out"
  run "$program" --version
  if [ $ran_status -ne 0 ] || [ "$ran_out" != "$name $version"$'\n' ] || [ -n "$ran_err" ]; then
    fail "$name --version: status $ran_status, '$ran_out' '$ran_err'"
  fi
done

# PROGRAM|ARGUMENTS|PROBLEM: bad usage, said in the first line.
while IFS='|' read -r program arguments problem; do
  name=$(basename "$program")
  eval "words=($arguments)"
  run "$program" "${words[@]}"
  [ $ran_status -eq 2 ] || fail "$name $arguments: status $ran_status, not 2"
  [ -z "$ran_out" ] || fail "$name $arguments wrote on standard output: $ran_out"
  [[ $ran_err == "$name: $problem"$'\n'* ]] || fail "$name $arguments: '$ran_err', not '$name: $problem'"
  [[ $ran_err == *$'\n'"usage: $name "* && $ran_err == *"Run '$name --help' for more."$'\n' ]] ||
    fail "$name $arguments: no synopsis or hint: $ran_err"
done <<CASES
$script|--bogus "$work/other"|unknown option --bogus
$script||no ROOT given
$script|--kestrio|option --kestrio needs a value
$script|--kestrio receiver "$work/other"|--kestrio must be scanreceiver or peerapp, not 'receiver'
$script|--receiver-only --kestrio peerapp "$work/other"|--receiver-only puts the scan receiver in place; it does not go with --kestrio peerapp
$script|"$work/other" "$prefix" extra|unexpected argument extra
$open|-x "/Applications/Image Capture.app"|unknown option -x
$open|--bogus|unknown option --bogus
$open||no file or application given
$open|-n -g|no file or application given
$open|"/Applications/Image Capture.app" -a|option -a needs a value
CASES
[ ! -e "$work/other" ] || fail "install-standins.sh laid out a root on bad usage"
[ "$(root_listing)" = "$before" ] || fail "the root changed on --help, --version or bad usage"
[ ! -e "$log" ] || fail "open recorded --help, --version or bad usage: $(cat "$log")"

# What the platform's open takes is recorded as given, one line per call;
# "--help" as the value of -a or after --args is no request for help.
expected=
while IFS= read -r call; do
  eval "words=($call)"
  run "$open" "${words[@]}"
  if [ $ran_status -ne 0 ] || [ -n "$ran_out$ran_err" ]; then
    fail "open $call: status $ran_status, '$ran_out' '$ran_err'"
  fi
  line=open
  for word in "${words[@]}"; do line="$line [$word]"; done
  expected+=$line$'\n'
done <<'CALLS'
"/Applications/Image Capture.app"
-a "Image Capture"
-a --help
-b com.example.viewer -n -g -W scan.png
-f
-a Preview --args --help --version
-- -a
CALLS
[ "$(cat "$log"; echo .)" = "$expected." ] || fail "open.log: $(cat "$log")"

[ $status -eq 0 ] && echo "install-standins.sh and the recording open answer --help and --version, and refuse bad usage with status 2"
exit $status
