#!/usr/bin/env bash
# Configures a tree with the tests off, as the demo does, with GoogleTest out
# of CMake's reach, and checks that it has no test, test program or benchmark,
# that it builds, and that its install lays out the programs, each answering
# --version:  build_without_tests_test.sh SOURCE_DIR BUILD_DIR
# The tree, BUILD_DIR-without-tests, is configured afresh each time and keeps
# its objects. It sits beside BUILD_DIR so that its compile commands, with
# their paths relative to the tree, are those of the test tree: ccache then
# serves its first build from the test tree's objects.
set -uo pipefail
source_dir=$1
tree=${2%/}-without-tests
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -f "$tree/CMakeCache.txt"
# A find_package(GTest) call, which is REQUIRED where the tests are built,
# fails outright with GoogleTest disabled.
"$source_dir/scripts/build.sh" "$tree" -DBREVOCK_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the tree without the tests did not configure and build"; }

tests=$(ctest --test-dir "$tree" -N | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
[ "$tests" = 0 ] || fail "the tree without the tests has $tests tests"
targets=$(cmake --build "$tree" --target help)
for target in unit_cli unit_prefs e2e_tests test_support bench notifyrecorder scannerlib_without_EndNetworkScan; do
  ! grep -qE "^(\.\.\. )?$target(:|$)" <<<"$targets" || fail "the tree without the tests has the target $target"
done
for target in buttonmonitor KestrioLauncher utilitylauncher scanreceiver defaults devicesim netevent peerapp programs; do
  grep -qE "^(\.\.\. )?$target(:|$)" <<<"$targets" || fail "the tree without the tests lacks the target $target"
done

prefix=$work/prefix
cmake --install "$tree" --prefix "$prefix" >/dev/null || fail "the tree without the tests does not install"
for program in bin/KestrioLauncher bin/scanreceiver bin/brevock-defaults bin/brevock-netevent \
  lib/brevock/standins/bin/devicesim lib/brevock/standins/bin/peerapp lib/brevock/standins/bin/osascript \
  libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher \
  libexec/brevock/scanclipboard; do
  [ -x "$prefix/$program" ] || fail "$program was not installed"
done
# KestrioLauncher takes every argument for its normal mode, so it is left out.
for program in bin/scanreceiver bin/brevock-defaults bin/brevock-netevent \
  lib/brevock/standins/bin/devicesim lib/brevock/standins/bin/peerapp lib/brevock/standins/bin/osascript \
  libexec/buttonmonitor.app/Contents/MacOS/buttonmonitor libexec/utilitylauncher.app/Contents/MacOS/utilitylauncher; do
  version=$(HOME=$work PLATFORM_RUNTIME_DIR=$work/run "$prefix/$program" --version 2>&1) ||
    fail "$program --version: $version"
  grep -qE '^[A-Za-z-]+ [0-9]+\.[0-9]+\.[0-9]+$' <<<"$version" || fail "$program --version printed: $version"
done
echo "a tree without the tests configures without GoogleTest, builds and installs the programs"
