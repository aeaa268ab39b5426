#!/usr/bin/env bash
# Sets the machine up and runs every test: installs the Debian packages (nothing when they are
# there), builds the development preset and runs the unit, component and end-to-end tests, as
# many at once as this machine has cores.
#
# BRINDLEMAR_TEST_TIME_SCALE (default 1) stretches the end-to-end waits and the test time-outs
# for a slow or busy machine; it is read when configuring and when the tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j "$(nproc)"
