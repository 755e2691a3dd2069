#!/usr/bin/env bash
# A group call end to end: larkspur on a private Xvfb display, signed in to
# larkspur-devserver as alice with the test media sources (LK_DEV_MEDIA=test).
# Bob, over REST, starts a voice call in the "Garden club" group: alice's
# window shows the ring; a click on its green Join key joins (POST
# /api/v1/chats/<club>/group-call {"video":false}) and the call screen covers
# the window; a click on the red Leave key sends POST /api/v1/group-calls/1/leave
# and the screen goes away.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup

lk_xvfb 190 240 || { echo "Xvfb did not start"; exit 1; }
requests=$work/requests.log
lk_devserver --request-log "$requests"
export DISPLAY=$display
DISPLAY=$display QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice \
  LK_DEV_PASSWORD=larkspur LK_DEV_MEDIA=test "$app" >>"$work/app.log" 2>&1 &
app_pid=$!
await grep -q "^GET /api/v1/group-calls" "$requests" || fail "the app never asked for the group calls"
lk_window
eval "$(xdotool getwindowgeometry --shell "$wid")"
echo "window: $X,$Y ${WIDTH}x$HEIGHT"
grabbed() { "$grab" "$shots/e2e-group-$1.png" >/dev/null 2>&1; }
screen() {
  grabbed "$1" || return 1
  python3 "$here/call_screen.py" "$shots/e2e-group-$1.png" "$X" "$Y" $((X + WIDTH)) $((Y + HEIGHT)) "$2"
}
covered() { [ "$(screen "$1" "${2:-0E1220}" | cut -d' ' -f1)" = call ]; }
uncovered() { [ "$(screen "$1" 0E1220,1C2233 | cut -d' ' -f1)" = app ]; }
# Clicks the middle of the pixels of a colour in the lower half of the window.
press() {
  grabbed "$1" || return 1
  local at
  at=$(python3 "$here/colour_at.py" "$shots/e2e-group-$1.png" "$X" $((Y + HEIGHT / 2)) $((X + WIDTH)) \
    $((Y + HEIGHT)) "$2")
  [ -n "$at" ] || return 1
  set -- $at
  xdotool mousemove --window "$wid" "$1" $((HEIGHT / 2 + $2)) click 1
}
covered home && fail "a call screen shows before any call"

api="http://127.0.0.1:$port/api/v1"
token=$(curl -s -X POST "$api/auth/login" -H 'Content-Type: application/json' \
  -d '{"login":"bob","password":"larkspur"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])') ||
  fail "bob could not sign in"
club=$(curl -s "$api/chats" -H "Authorization: Bearer $token" | python3 -c '
import json, sys
chats = json.load(sys.stdin)
chats = chats.get("chats", chats) if isinstance(chats, dict) else chats
print(next(c["id"] for c in chats if c.get("title") == "Garden club"))') || fail "bob has no Garden club"
curl -s -X POST "$api/chats/$club/group-call" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d '{"video":false}' >/dev/null || fail "bob could not start the call"
await covered ring || fail "the ring did not cover the window: $(screen ring 0E1220)"
echo "ringing: bob's call in chat $club"

joins() { grep -c "^POST /api/v1/chats/$club/group-call {\"video\":false}" "$requests"; }
pressed=0
join() {
  [ "$(joins)" -ge 2 ] && return 0
  if [ $(($(date +%s) - pressed)) -ge 2 ]; then
    press join 34C759 && pressed=$(date +%s)
  fi
  return 1
}
await join || fail "Join sent no POST /api/v1/chats/$club/group-call {\"video\":false}"
await covered call 0E1220,1C2233 || fail "the call screen did not cover the window: $(screen call 0E1220,1C2233)"
echo "joined: $(grep "^POST /api/v1/chats/$club/group-call" "$requests" | tail -1)"

left() { grep -q "^POST /api/v1/group-calls/1/leave" "$requests"; }
pressed=0
leave() {
  left && return 0
  if [ $(($(date +%s) - pressed)) -ge 2 ]; then
    press leave E5484D && pressed=$(date +%s)
  fi
  return 1
}
await leave || fail "Leave sent no POST /api/v1/group-calls/1/leave"
await uncovered gone || fail "the call screen stayed after Leave: $(screen gone 0E1220,1C2233)"
echo "left: $(grep "^POST /api/v1/group-calls/1/leave" "$requests" | tail -1)"
exit 0
