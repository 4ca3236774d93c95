#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the demo
# need and this machine lacks. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libplist-dev libplist-utils libicu-dev libudev-dev libsystemd-dev
  umockdev libumockdev-dev
  libgtest-dev libgmock-dev
  libxml2-utils
  libgtk-3-dev xvfb xdotool x11-apps
  libglib2.0-dev libxcb1-dev libpng-dev
  dbus-daemon xclip wl-clipboard weston
  clang libclang-rt-14-dev clang-format clang-tidy
  ccache
  libsane-dev libsane1 sane-utils libpng-dev zlib1g-dev poppler-utils
  scdoc man-db groff-base
  dpkg-dev lintian desktop-file-utils systemd strace
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
