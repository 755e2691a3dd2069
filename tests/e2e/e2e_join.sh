#!/usr/bin/env bash
# Joining by invitation end to end: larkspur on a private Xvfb display with a
# fresh HOME, no developer switches and no session bus shows the welcome
# screen; the dev server's invitation typed into its field opens the join
# screen (GET /api/v1/invite/WELCOME1); a name and "Join" make the account
# (POST /api/v1/auth/join) and the event socket opens. Waits for log lines
# and a still screen.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
. "$(dirname "$0")/lib.sh"
lk_setup

lk_xvfb 140 190 || { echo "Xvfb did not start"; exit 1; }

lk_devserver

DISPLAY=$display QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
app_pid=$!
export DISPLAY=$display

lk_window
lk_still || fail "the welcome screen was not drawn"
cp "$work/still.png" "$work/empty.png"

# The link field has the focus.
xdotool type --delay 5 "http://127.0.0.1:$port/i/WELCOME1"
lk_still "$work/empty.png" || fail "the typed link did not show"
cp "$work/still.png" "$work/welcome.png"
xdotool key --clearmodifiers Return
await grep -q "^GET /api/v1/invite/WELCOME1" "$work/server.log" || fail "the invitation was not asked for"
"$grab" "$shots/e2e-join.png" >/dev/null 2>&1

# The name field has the focus once the join screen has slid in; Tab goes to
# the date, then to "Join".
lk_still "$work/welcome.png" || fail "the join screen did not come"
xdotool type --delay 5 "Ann Lee"
xdotool key --clearmodifiers Tab Tab space
await grep -q "^POST /api/v1/auth/join" "$work/server.log" || fail "no join request"
await grep -q "^GET /api/v1/ws" "$work/server.log" || fail "the event socket never opened"
"$grab" "$shots/e2e-join-home.png" >/dev/null 2>&1
exit 0
