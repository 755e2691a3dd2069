#!/usr/bin/env bash
# Starts larkspur-devserver on a free loopback port and larkspur signed in to
# it through the developer switches, as tools/run does, and waits until the app
# has bootstrapped the account: chats loaded and the event socket open, which
# is when the root view shows the home screen.
set -u
app=$1 devserver=$2
work=$(mktemp -d)
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
trap 'kill $app_pid $server_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$devserver" --port "$port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.05; done

QT_QPA_PLATFORM=offscreen LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice LK_DEV_PASSWORD=larkspur \
  "$app" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 200); do
  if grep -q "^GET /api/v1/ws" "$work/server.log" && grep -q "^GET /api/v1/chats$" "$work/server.log"; then
    grep -q "^POST /api/v1/auth/login" "$work/server.log" || { echo "signed in without the switches?"; exit 1; }
    exit 0
  fi
  kill -0 $app_pid 2>/dev/null || { echo "larkspur quit:"; cat "$work/app.log"; exit 1; }
  sleep 0.1
done
echo "larkspur did not reach the home screen; server saw:"
cat "$work/server.log"
echo "app said:"
cat "$work/app.log"
exit 1
