#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the end-to-end runs need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  python3 python3-venv
  xvfb xauth xdotool wmctrl x11-utils imagemagick dbus dbus-x11 openbox xcompmgr
  at-spi2-core python3-gi gir1.2-atspi-2.0
  minisign openssl ca-certificates curl librsvg2-bin
  python3-gi gir1.2-atspi-2.0 at-spi2-core
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
