#!/usr/bin/env bash
# A call end to end: larkspur on a private Xvfb display, signed in to
# larkspur-devserver as alice with the test media sources (LK_DEV_MEDIA=test)
# and Bob's chat open (LK_DEV_CHAT). A click on the header's call button
# places the call (POST /api/v1/calls {"user_id", "video": false}) and the call
# screen covers the window; bob, signed in over REST, declines it (POST
# /api/v1/calls/1/end), and the screen goes away by itself. Then a second
# call that alice ends with the End button: POST /api/v1/calls/2/end {"reason":""}.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup

lk_xvfb 190 240 || { echo "Xvfb did not start"; exit 1; }
requests=$work/requests.log
lk_devserver --request-log "$requests"
export DISPLAY=$display
bob=1
DISPLAY=$display QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice \
  LK_DEV_PASSWORD=larkspur LK_DEV_MEDIA=test LK_DEV_CHAT=$bob "$app" >>"$work/app.log" 2>&1 &
app_pid=$!
await grep -q "^POST /api/v1/chats/$bob/read" "$requests" || fail "LK_DEV_CHAT did not open Bob's chat"
lk_window
eval "$(xdotool getwindowgeometry --shell "$wid")"
echo "window: $X,$Y ${WIDTH}x$HEIGHT"
screen() {
  "$grab" "$shots/e2e-call-$1.png" >/dev/null 2>&1 || return 1
  python3 "$here/call_screen.py" "$shots/e2e-call-$1.png" "$X" "$Y" $((X + WIDTH)) $((Y + HEIGHT))
}
covered() { [ "$(screen "$1" | cut -d' ' -f1)" = call ]; }
uncovered() { [ "$(screen "$1" | cut -d' ' -f1)" = app ]; }
covered chat && fail "the call screen shows before any call"

# The header's call button: the second icon from the right of the title bar.
placed() { grep -c "^POST /api/v1/calls {" "$requests" | grep -qx "$1"; }
clicked=0
call() {
  placed "$1" && return 0
  if [ $(($(date +%s) - clicked)) -ge 2 ]; then
    xdotool mousemove --window "$wid" $((WIDTH - CALL_X)) 20 click 1
    clicked=$(date +%s)
  fi
  return 1
}
CALL_X=${CALL_X:-160}
await call 1 || { screen header >/dev/null; fail "a click on the call button placed no call"; }
grep "^POST /api/v1/calls {" "$requests" | grep -qF "\"video\":false" || fail "the call went out as a video call"
await covered outgoing || fail "the call screen did not cover the window: $(screen outgoing)"
echo "placed: $(grep "^POST /api/v1/calls {" "$requests" | tail -1)"

# Bob declines over REST; alice's screen shows the ending, then goes.
token=$(curl -s -X POST "http://127.0.0.1:$port/api/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"login":"bob","password":"larkspur"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])') ||
  fail "bob could not sign in"
curl -s -X POST "http://127.0.0.1:$port/api/v1/calls/1/end" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d '{"reason":""}' >/dev/null || fail "bob's decline failed"
await covered declined || fail "the ended call left the screen at once"
await uncovered after || fail "the call screen stayed after the ending: $(screen after)"
echo "declined: the screen went away"

# A second call, ended with the End button at the bottom centre-right.
clicked=0
await call 2 || fail "the second call was not placed"
await covered second || fail "the second call showed no screen"
ended() { grep -q "^POST /api/v1/calls/2/end {\"reason\":\"\"}" "$requests"; }
pressed=0
hangUp() {
  ended && return 0
  if [ $(($(date +%s) - pressed)) -ge 2 ]; then
    xdotool mousemove --window "$wid" $((WIDTH / 2 + END_X)) $((HEIGHT - END_Y)) click 1
    pressed=$(date +%s)
  fi
  return 1
}
END_X=${END_X:-42} END_Y=${END_Y:-104}
await hangUp || { screen end >/dev/null; fail "End sent no POST /api/v1/calls/2/end {\"reason\":\"\"}"; }
await uncovered gone || fail "the call screen stayed after End"
echo "ended: $(grep "^POST /api/v1/calls/2/end" "$requests" | tail -1)"
exit 0
