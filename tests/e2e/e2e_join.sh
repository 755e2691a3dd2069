#!/usr/bin/env bash
# Joining by invitation end to end: larkspur on a private Xvfb display with a
# fresh HOME, no developer switches and no session bus shows the welcome
# screen; the dev server's invitation typed into its field opens the join
# screen (GET /api/v1/invite/WELCOME1); a name and "Join" make the account
# (POST /api/v1/auth/join) and the event socket opens. Waits for log lines
# with deadlines.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 1; }
command -v xdotool >/dev/null || { echo "no xdotool (tools/deps installs it)"; exit 1; }
mkdir -p "$shots"
work=$(mktemp -d)
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
app_pid= server_pid= x_pid=
trap 'kill $app_pid $server_pid $x_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "$1"
  echo "--- server saw:"; cat "$work/server.log"
  echo "--- app said:"; cat "$work/app.log" 2>/dev/null
  exit 1
}
# Polls a condition every 50 ms until it holds or the deadline (in seconds) passes.
await() {
  local deadline=$(($(date +%s) + $1)); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.05
  done
}

for n in $(seq 140 190); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
  display=:$n
  break
done
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
x_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "Xvfb did not start"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$devserver" --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.05; done

DISPLAY=$display QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
app_pid=$!
export DISPLAY=$display

wid=$(xdotool search --sync --onlyvisible --pid "$app_pid" | head -1)
[ -n "$wid" ] || fail "no window of larkspur"
xdotool windowfocus --sync "$wid" || fail "windowfocus failed"
sleep 0.5

# The link field has the focus.
xdotool type --delay 5 "http://127.0.0.1:$port/i/WELCOME1"
xdotool key --clearmodifiers Return
await 10 grep -q "^GET /api/v1/invite/WELCOME1" "$work/server.log" || fail "the invitation was not asked for"
"$grab" "$shots/e2e-join.png" >/dev/null 2>&1

# The name field has the focus; Tab goes to the date, then to "Join".
sleep 0.5
xdotool type --delay 5 "Ann Lee"
xdotool key --clearmodifiers Tab Tab space
await 10 grep -q "^POST /api/v1/auth/join" "$work/server.log" || fail "no join request"
await 20 grep -q "^GET /api/v1/ws" "$work/server.log" || fail "the event socket never opened"
"$grab" "$shots/e2e-join-home.png" >/dev/null 2>&1
exit 0
