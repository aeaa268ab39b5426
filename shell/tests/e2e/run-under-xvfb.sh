#!/usr/bin/env bash
# Runs a command on a private virtual display, as a desktop session would have it: a window
# manager (openbox, which honours "above" and leaves undecorated windows without a frame), a
# compositor (xcompmgr, which transparent windows need), a session bus of its own, and HOME and
# the XDG folders in a fresh temporary folder. Everything it started is ended afterwards; the
# exit code is the command's.
#
#   run-under-xvfb.sh <command> [args...]
set -euo pipefail

if [ -z "${BRINDLEMAR_XVFB_INNER:-}" ]; then
  session="$(mktemp -d "${TMPDIR:-/tmp}/brindlemar-e2e.XXXXXX")"
  trap 'rm -rf "$session"' EXIT
  mkdir -p "$session/home" "$session/config" "$session/data" "$session/cache" "$session/state" \
    "$session/runtime"
  chmod 700 "$session/runtime"
  export HOME="$session/home" XDG_CONFIG_HOME="$session/config" XDG_DATA_HOME="$session/data" \
    XDG_CACHE_HOME="$session/cache" XDG_STATE_HOME="$session/state" \
    XDG_RUNTIME_DIR="$session/runtime" BRINDLEMAR_E2E_SESSION="$session"
  export NO_AT_BRIDGE=1 BRINDLEMAR_XVFB_INNER=1
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  # xvfb-run -a picks the first display number without a lock file, which two runs started at
  # once may both pick. The lock is held until the display is up (the inner run lets it go).
  exec 9>"${TMPDIR:-/tmp}/brindlemar-xvfb-run.lock"
  flock 9
  status=0
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

flock -u 9 2>/dev/null || true
exec 9>&-

helpers=()
cleanup() {
  for pid in "${helpers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${helpers[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# Waits up to ten seconds for a condition command to succeed.
wait_for() {
  local deadline=$((SECONDS + 10))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "run-under-xvfb: timed out waiting for: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}
compositor_up() { xwininfo -root -tree | grep -q '"xcompmgr"'; }

openbox --sm-disable >/dev/null 2>&1 &
helpers+=("$!")
wait_for wmctrl -m
xcompmgr >/dev/null 2>&1 &
helpers+=("$!")
wait_for compositor_up

status=0
"$@" || status=$?
exit "$status"
