#!/usr/bin/env bash
# Sets the machine up and starts the overlay on the development backend: installs the Debian
# packages (nothing when they are there), builds the program alone (no tests or benchmarks)
# and makes the backend's .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev --target brindlemar-overlay
# The shell runs the development backend with this interpreter; it needs nothing beyond the
# standard library, so a bare environment is enough.
[ -x .venv/bin/python ] || python3 -m venv .venv
exec ./build/dev/brindlemar-overlay
