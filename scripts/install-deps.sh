#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the end-to-end runs need.
# Safe to run again: when every package is installed already it changes nothing and asks no
# mirror (no apt-get update), so it costs a moment and works offline.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libxrandr-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv
  xvfb xauth xdotool wmctrl x11-utils imagemagick dbus dbus-x11 openbox xcompmgr
  at-spi2-core python3-gi gir1.2-atspi-2.0
  desktop-file-utils
  minisign openssl ca-certificates curl librsvg2-bin
  clang libclang-rt-14-dev
)

# One dpkg call for the lot. A package counts as installed when dpkg's status for it is
# "installed", or installed with triggers still to run (as right after another apt run), whatever
# is wanted of it (a held one too); a removed package whose configuration files remain, or one
# that is unpacked or broken, does not.
installed="$(dpkg -s "${packages[@]}" 2>/dev/null |
  awk '/^Package: /{name=$2}
       /^Status: / && $3 == "ok" && ($4 == "installed" || $4 == "triggers-pending" ||
                                     $4 == "triggers-awaited") {print name}' || true)"
missing=()
for package in "${packages[@]}"; do
  grep -qxF -- "$package" <<<"$installed" || missing+=("$package")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
