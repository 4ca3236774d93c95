#!/usr/bin/env bash
# The installed user unit, sandbox and all, under a real systemd user manager:
#   user_unit_test.sh SOURCE_DIR BUILD_DIR
# The manager runs as the unprivileged user "nobody", in a mount namespace of
# its own in which the machine looks booted with systemd, and in a control
# group handed to that user, as a login would give it one. The unit starts
# the installed daemon; it serves its port, stores what a network request
# says, launches the Kestrio stand-in (which inherits the sandbox), and stops
# with status 0. Needs root to set this up; exits 77 (skipped) where the
# machine cannot (no root, no user namespaces, no writable control groups).
set -uo pipefail
source_dir=$1
build_dir=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; [ -f "$work/manager.log" ] && tail -n 20 "$work/manager.log" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to hand a control group to another user"
user=nobody
group=$(id -gn "$user") || skip "no user $user"
command -v setpriv >/dev/null && command -v nsenter >/dev/null && command -v unshare >/dev/null || skip "needs util-linux"
systemd=/lib/systemd/systemd
[ -x "$systemd" ] || skip "no systemd"
as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups "$@"; }
as_user unshare -U -r -m true 2>/dev/null || skip "$user cannot create user namespaces"

work=$(mktemp -d /tmp/brevock-userunit-XXXXXX)
chmod 755 "$work"
cgroups=()
manager=
cleanup() {
  if [ -n "$manager" ]; then kill -TERM "$manager" 2>/dev/null; sleep 0.5; fi
  local dir pid
  for dir in "${cgroups[@]}"; do
    for pid in $(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  sleep 0.2
  for dir in "${cgroups[@]}"; do
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The installed system and its stand-ins, as the packages lay them out.
DESTDIR=$work/dest cmake --install "$build_dir" >/dev/null || fail "cmake --install"
installed=$work/dest/usr
"$installed/lib/brevock/standins/install-standins.sh" --kestrio peerapp "$work/root" "$installed" || fail "install-standins.sh"
home=$work/home
run=$work/run
units=$home/.config/systemd/user
mkdir -p "$units/buttonmonitor.service.d" "$run"
chmod 700 "$run"
# The packaged unit, with the daemon's path where this install put it.
sed "s#^ExecStart=/usr/#ExecStart=$installed/#" "$installed/lib/systemd/user/buttonmonitor.service" >"$units/buttonmonitor.service"
# The test's system root; a scanner is SANE's test backend, never one on the network.
mkdir -p "$work/sane"
echo test >"$work/sane/dll.conf"
cat >"$units/buttonmonitor.service.d/sandbox.conf" <<EOF
[Service]
Environment=PLATFORM_ROOT=$work/root PLATFORM_IOKIT_BACKEND=registry PEERAPP_LOG_DIR=%t/platform SANE_CONFIG_DIR=$work/sane
EOF
chown -R "$user:$group" "$home" "$run" "$work/root"

# A control group for the manager, in each hierarchy that tracks processes.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  hierarchies=(/sys/fs/cgroup)
else
  hierarchies=()
  for dir in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    [ -d "$dir" ] && hierarchies+=("$dir")
  done
fi
[ ${#hierarchies[@]} -gt 0 ] || skip "no control group hierarchy for systemd"
name=$(basename "$work")
for dir in "${hierarchies[@]}"; do
  mkdir "$dir/$name" 2>/dev/null || skip "cannot create a control group in $dir"
  cgroups+=("$dir/$name")
  chown -R "$user:$group" "$dir/$name"
done

cat >"$work/manager.sh" <<EOF
#!/bin/sh
# In a mount namespace of its own: the machine looks booted with systemd,
# the shell joins the user's control group, then becomes the user's manager.
mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system || exit 1
for dir in ${cgroups[*]}; do echo \$\$ > "\$dir/cgroup.procs" || exit 1; done
exec setpriv --reuid=$user --regid=$group --clear-groups env -i HOME=$home XDG_RUNTIME_DIR=$run USER=$user \
  LOGNAME=$user PATH=/usr/bin:/bin SYSTEMD_LOG_TARGET=console $systemd --user
EOF
chmod 755 "$work/manager.sh"
unshare -m --propagation private "$work/manager.sh" >"$work/manager.log" 2>&1 &
manager=$!
for _ in $(seq 100); do
  [ -S "$run/systemd/private" ] && break
  kill -0 "$manager" 2>/dev/null || fail "the user manager did not start"
  sleep 0.2
done
[ -S "$run/systemd/private" ] || fail "the user manager has no control socket"
ctl() { nsenter -t "$manager" -m setpriv --reuid="$user" --regid="$group" --clear-groups \
  env XDG_RUNTIME_DIR="$run" HOME="$home" systemctl --user "$@"; }
property() { ctl show -p "$1" --value buttonmonitor.service; }

ctl start buttonmonitor.service || fail "the unit did not start"
for _ in $(seq 100); do
  [ -S "$run/platform/TESKAL_HID_MSG_PORT" ] && break
  sleep 0.2
done
[ "$(property ActiveState)" = active ] ||
  fail "the unit is $(property ActiveState), status $(property ExecMainStatus)"
[ -S "$run/platform/TESKAL_HID_MSG_PORT" ] || fail "the daemon does not serve its port"
daemon=$(property MainPID)
grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$daemon/status" || fail "the daemon may gain privileges"
grep -q '^Seccomp:[[:space:]]*2' "/proc/$daemon/status" || fail "the daemon has no system call filter"

as_user env PLATFORM_RUNTIME_DIR="$run/platform" "$installed/bin/brevock-netevent" scan --kind 2 --direct 1 --rsln 0 --from 127.0.0.9 ||
  fail "brevock-netevent could not reach the daemon"
log=$run/platform/peerapp-LA07.log
for _ in $(seq 100); do
  grep -q '"class":"BMon"' "$log" 2>/dev/null && break
  sleep 0.2
done
grep -q '"launch":true,"class":"BMon","id":"z412"' "$log" || fail "the Kestrio stand-in was not launched with the scan request"
standin=$(grep -o '"kind":"start","pid":[0-9]*' "$log" | grep -o '[0-9]*$' | head -n 1)
grep -q '^Seccomp:[[:space:]]*2' "/proc/$standin/status" || fail "the launched application left the sandbox"
value=$(as_user env HOME="$home" "$installed/bin/brevock-defaults" -currentHost read com.brevock.aio.scannerlib.c36 RemoteIPAddress)
[ "$value" = 127.0.0.9 ] || fail "the daemon could not store its status in the home: '$value'"
kill -TERM "$standin" 2>/dev/null

ctl stop buttonmonitor.service
[ "$(property Result)" = success ] && [ "$(property ExecMainStatus)" = 0 ] ||
  fail "the daemon did not stop with status 0: $(property Result), $(property ExecMainStatus)"
echo "the unit ran the daemon in its sandbox under a user manager; it served its port, launched the receiver and stopped with status 0"
