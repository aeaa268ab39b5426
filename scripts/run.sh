#!/usr/bin/env bash
# Installs what the overlay needs, builds it and starts it on the development backend.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
exec ./build/dev/brindlemar-overlay
