#!/usr/bin/env bash
# The daemon's user unit as the package installs it: systemd reads it without
# a complaint, and `systemd-analyze security --user` rates its exposure at no
# more than the figure docs/packaging.md gives:
#   unit_security_test.sh SOURCE_DIR BUILD_DIR MAX_EXPOSURE
set -uo pipefail
source_dir=$1
build_dir=$2
max=$3
work=$(mktemp -d /tmp/brevock-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The unit with the daemon's path pointing at a program that exists here, so
# that the check is about the settings; the analysis needs a runtime
# directory of its own, and the unit's manual page to be found.
unit=$work/buttonmonitor.service
sed -e 's#@PREFIX@#/usr#g' -e 's#^ExecStart=.*#ExecStart=/bin/true#' \
  "$source_dir/packaging/buttonmonitor.service.in" >"$unit"
mkdir -m 700 "$work/run"
mkdir -p "$work/man/man1"
cp "$build_dir/man/buttonmonitor.1" "$work/man/man1/"
export XDG_RUNTIME_DIR=$work/run MANPATH=$work/man

verify=$(systemd-analyze verify --user "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

systemd-analyze security --offline=true --user --no-pager "$unit" >"$work/security" 2>"$work/security.err"
[ -s "$work/security.err" ] && fail "systemd-analyze security: $(cat "$work/security.err")"
exposure=$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+).*/\1/p' "$work/security")
[ -n "$exposure" ] || fail "no exposure level in: $(cat "$work/security")"
awk -v e="$exposure" -v m="$max" 'BEGIN { exit !(e <= m) }' ||
  fail "the unit's exposure is $exposure, more than $max: $(grep '✗' "$work/security")"
echo "the unit's exposure level is $exposure (at most $max)"
