#!/usr/bin/env bash
# Runs a command on a private virtual display, as a desktop session would have it: a window
# manager (openbox, which honours "above" and leaves undecorated windows without a frame), a
# compositor (xcompmgr, which transparent windows need), a session bus of its own, and HOME and
# the XDG folders in a fresh temporary folder. Everything it started is ended afterwards; the
# exit code is the command's.
#
#   run-under-xvfb.sh <command> [args...]
#
# Each wait here is bounded by 60 s times BRINDLEMAR_TEST_TIME_SCALE (default 1).
set -euo pipefail

scale="${BRINDLEMAR_TEST_TIME_SCALE:-1}"
if ! [[ "$scale" =~ ^[0-9]+(\.[0-9]+)?$ ]] || [[ "$scale" =~ ^[0.]+$ ]]; then
  echo "run-under-xvfb: BRINDLEMAR_TEST_TIME_SCALE must be a positive number, not \"$scale\"" >&2
  exit 2
fi
wait_seconds="$(awk -v s="$scale" 'BEGIN { w = 60 * s; print (w == int(w)) ? w : int(w) + 1 }')"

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
  if ! flock -w "$wait_seconds" 9; then
    echo "run-under-xvfb: another run held the display lock for more than $wait_seconds s" >&2
    exit 1
  fi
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

# Starts a helper with its output in the session folder, for the messages below.
helper_names=()
start_helper() { # name command...
  local name="$1"
  shift
  "$@" >"$BRINDLEMAR_E2E_SESSION/$name.log" 2>&1 &
  helpers+=("$!")
  helper_names+=("$name")
}

# Waits for a condition command to succeed while the helper started last runs; on giving up,
# says what it waited for and what it saw.
wait_for() { # what command...
  local what="$1"
  shift
  local pid="${helpers[-1]}" name="${helper_names[-1]}" deadline=$((SECONDS + wait_seconds))
  local out
  until out="$("$@" 2>&1)"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run-under-xvfb: $name ended while waiting for $what; it printed:" >&2
      cat "$BRINDLEMAR_E2E_SESSION/$name.log" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "run-under-xvfb: timed out after $wait_seconds s waiting for $what ($*);" \
        "the last try said: ${out:-nothing}" >&2
      return 1
    fi
    sleep 0.1
  done
}
compositor_up() { xwininfo -root -tree | grep '"xcompmgr"'; }

start_helper openbox openbox --sm-disable
wait_for "the window manager" wmctrl -m
start_helper xcompmgr xcompmgr
wait_for "the compositor" compositor_up

status=0
"$@" || status=$?
exit "$status"
