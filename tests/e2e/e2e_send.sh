#!/usr/bin/env bash
# Sending end to end: larkspur on a private Xvfb display, signed in to
# larkspur-devserver (with a request log and a seal key of this run) through
# the developer switches. A click on Bob's row opens the chat, the text typed
# by xdotool and Return post it (POST /api/v1/chats/<id>/messages with the
# text), and the screen shows its bubble with one tick, not the clock. Then
# the sealed group opened by LK_DEV_CHAT: the posted "text" starts "lkenc1:",
# opens with the run's key to the typed text, and that text is nowhere else
# in the request log. Waits for log lines and screen states with deadlines.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
. "$(dirname "$0")/lib.sh"
lk_setup

lk_xvfb 140 190 || { echo "Xvfb did not start"; exit 1; }

key=$(head -c 32 /dev/urandom | base64)
requests=$work/requests.log
lk_devserver --seal-key "$key" --request-log "$requests"
sealed=$(sed -n 's/^sealed chat: //p' "$work/server.log")
[ -n "$sealed" ] || fail "the dev server named no sealed chat"

start_app() {
  DISPLAY=$display QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice \
    LK_DEV_PASSWORD=larkspur "$@" "$app" >>"$work/app.log" 2>&1 &
  app_pid=$!
}
export DISPLAY=$display
start_app env
await grep -q "^GET /api/v1/ws" "$work/server.log" || fail "the event socket never opened"
lk_window
geometry() { eval "$(xdotool getwindowgeometry --shell "$wid")"; }
geometry
# The newest bubble's mark, from a grab of the screen: one tick, not the clock.
mark() {
  geometry
  "$grab" "$shots/e2e-send.png" >/dev/null 2>&1 || return 1
  python3 "$(dirname "$0")/bubble_mark.py" "$shots/e2e-send.png" $((X + 340)) $((Y + 80)) $((X + WIDTH - 2)) \
    $((Y + HEIGHT - 70))
}

# Bob's row: the second of the list, under the pinned Saved Messages and
# the stories bar (104 points).
bob=1
# Opening marks the chat read; the start-up prefetch of histories does not.
history() { grep -q "^POST /api/v1/chats/$bob/read" "$requests"; }
clicked=0
openBob() {
  history && return 0
  if [ $(($(date +%s) - clicked)) -ge 1 ]; then
    xdotool mousemove --window "$wid" 190 362 click 1
    clicked=$(date +%s)
  fi
  return 1
}
await openBob || fail "a click on Bob's row did not open the chat"
# Keys typed while the chat still comes in would reach no field.
lk_still || fail "the open chat never came to rest"

# Long enough that its bubble is wider than any seeded one of the chat.
text="Typed by xdotool into the composer of the open chat $$"
xdotool type --delay 5 "$text"
xdotool key --clearmodifiers Return
posted() { grep -F "POST /api/v1/chats/$bob/messages " "$requests" | grep -qF "\"text\":\"$text\""; }
await posted || { "$grab" "$shots/e2e-send-typed.png" >/dev/null 2>&1; fail "no POST /api/v1/chats/$bob/messages with the typed text"; }
echo "posted: $(grep -F "POST /api/v1/chats/$bob/messages " "$requests" | tail -1)"

seen=
ticked() {
  seen=$(mark) || return 1
  local box=${seen#* bubble } left right
  left=${box%%,*}
  right=${box#*-}
  right=${right%%,*}
  [ $((right - left)) -ge 450 ] && [ "${seen%% *}" = tick ]
}
await ticked || fail "the bubble shows no single tick: $seen"
echo "mark: $seen"

# The sealed group, opened at start by LK_DEV_CHAT.
kill "$app_pid"
wait "$app_pid" 2>/dev/null
start_app env LK_DEV_CHAT="$sealed"
await bash -c "grep -q '^POST /api/v1/chats/$sealed/read' '$requests'" ||
  fail "LK_DEV_CHAT did not open the sealed chat"
lk_window
secret="Sealed words $$"
sent() { grep -qF "POST /api/v1/chats/$sealed/messages " "$requests"; }
typed=0
typeSealed() {
  sent && return 0
  if [ "$typed" = 0 ]; then
    lk_still || return 1
    xdotool type --delay 5 "$secret"
    xdotool key --clearmodifiers Return
    typed=1
  fi
  return 1
}
await typeSealed || fail "nothing was posted to the sealed chat"
body=$(grep -F "POST /api/v1/chats/$sealed/messages " "$requests" | tail -1 | cut -d' ' -f3-)
closed=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["text"])' "$body")
case "$closed" in lkenc1:*) ;; *) fail "the sealed chat's text went unsealed: $closed" ;; esac
opened=$("$devserver" --seal-key "$key" --open-sealed "$closed") || fail "the seeded key does not open $closed"
[ "$opened" = "$secret" ] || fail "opened to \"$opened\", typed \"$secret\""
if grep -qF "$secret" "$requests"; then fail "the typed text is in the request log in clear"; fi
echo "sealed: $closed opens to the typed text"
exit 0
