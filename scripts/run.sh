#!/usr/bin/env bash
# Installs what the overlay needs, builds it and starts it on the development backend.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
# The shell runs the development backend with this interpreter; it needs nothing beyond the
# standard library, so a bare environment is enough.
[ -x .venv/bin/python ] || python3 -m venv .venv
exec ./build/dev/brindlemar-overlay
