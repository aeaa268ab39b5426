#!/usr/bin/env bash
# Builds the development preset and runs every test: unit, component and end-to-end.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev
cmake --build --preset dev
ctest --preset dev
