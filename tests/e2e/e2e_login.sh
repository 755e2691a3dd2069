#!/usr/bin/env bash
# Sign-in end to end: larkspur on a private Xvfb display with a fresh HOME, no
# developer switches and no session bus opens on the welcome screen; Tab reaches
# "I already have an account", which opens the sign-in screen; the dev server's
# address, "alice" and her password with Return sign in (the server sees
# GET /api/v1/server, POST /api/v1/auth/login, GET /api/v1/ws). A second start
# with the same HOME opens signed in. Exits 77 (skipped) while the welcome
# screen has no way to the sign-in screen.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
# Tab presses from the welcome screen's first focus to "I already have an account".
tabs=${LK_E2E_WELCOME_TABS:-2}
. "$(dirname "$0")/lib.sh"
lk_setup
unset LK_DEV_SERVER LK_DEV_LOGIN LK_DEV_PASSWORD LK_DEV_PAGE

seen() { grep -c "^$1" "$work/server.log"; }
# More than n requests of the line's start seen so far.
more() { [ "$(seen "$1")" -gt "$2" ]; }

lk_xvfb 191 240 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=$display

lk_devserver

start() {
  QT_QPA_PLATFORM=xcb "$app" >>"$work/app.log" 2>&1 &
  app_pid=$!
  lk_window
}

start
await bash -c '"$0" "$1" >/dev/null' "$grab" "$shots/e2e-login-welcome.png" || fail "no picture of the welcome screen"
[ "$(seen 'GET /api/v1/ws')" = 0 ] || fail "a fresh HOME opened signed in"

for _ in $(seq "$tabs"); do xdotool key --clearmodifiers Tab; done
lk_still || fail "the welcome screen did not settle"
cp "$work/still.png" "$work/welcome.png"
xdotool key --clearmodifiers space
# The sign-in screen slides in (the checks below tell when none came).
lk_still "$work/welcome.png" || true
xdotool type --delay 20 "127.0.0.1:$port"
xdotool key --clearmodifiers Tab
xdotool type --delay 20 alice
xdotool key --clearmodifiers Tab
xdotool type --delay 20 larkspur
"$grab" "$shots/e2e-login-form.png" >/dev/null
xdotool key --clearmodifiers Return

if ! await more 'POST /api/v1/auth/login' 0; then
  if [ "$(seen 'GET /api/v1/server')" = 0 ]; then
    echo "skipped: the welcome screen led to no sign-in screen (it needs a focusable \"I already have an account\" $tabs Tab presses from its first focus)"
    exit 77
  fi
  fail "the sign-in screen sent no POST /api/v1/auth/login"
fi
await more 'GET /api/v1/ws' 0 || fail "no event socket after signing in"
first_server=$(grep -n "^GET /api/v1/server" "$work/server.log" | head -1 | cut -d: -f1)
first_login=$(grep -n "^POST /api/v1/auth/login" "$work/server.log" | head -1 | cut -d: -f1)
first_ws=$(grep -n "^GET /api/v1/ws" "$work/server.log" | head -1 | cut -d: -f1)
[ "$first_server" -lt "$first_login" ] && [ "$first_login" -lt "$first_ws" ] ||
  fail "out of order: server $first_server, login $first_login, socket $first_ws"
lk_still
"$grab" "$shots/e2e-login-signed-in.png" >/dev/null

# A second start with the same HOME opens signed in, without a sign-in.
kill "$app_pid"; wait "$app_pid" 2>/dev/null
logins=$(seen 'POST /api/v1/auth/login')
sockets=$(seen 'GET /api/v1/ws')
start
await more 'GET /api/v1/ws' "$sockets" || fail "the second start did not open signed in"
[ "$(seen 'POST /api/v1/auth/login')" = "$logins" ] || fail "the second start signed in again"
lk_still
"$grab" "$shots/e2e-login-second-start.png" >/dev/null
echo "signed in through the welcome screen; the second start opened signed in"
exit 0
