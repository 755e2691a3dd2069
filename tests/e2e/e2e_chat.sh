#!/usr/bin/env bash
# Inside a chat, end to end: larkspur on a private Xvfb display, signed in to
# larkspur-devserver (with a request log and the server's map tiles) through
# the developer switches, in the wide window (1180 × 780). In Bob's chat the
# emoji key opens the panel whole above the field (the screen changes in a
# band at least the panel's height, 0.38 of the window) and Escape closes it
# (the pane shows what it showed before). In the media chat a click on the
# single photo opens the picture viewer over the whole window (black where
# the chat list was) and Escape closes it. In Bob's chat the Location tab,
# after a drag of the map, another tab and back, and a second drag, sends the
# map's centre: a POST of a "location" message whose meta is two coordinates,
# and the app is still running. Waits for screen states and log lines with
# deadlines.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup

lk_xvfb 371 399 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=$display
requests=$work/requests.log
lk_devserver --request-log "$requests"
QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice LK_DEV_PASSWORD=larkspur \
  LK_DEV_THEME=light LK_DEV_TILES="http://127.0.0.1:$port/tiles/{z}/{x}/{y}.png" "$app" >>"$work/app.log" 2>&1 &
app_pid=$!
await grep -q "^GET /api/v1/ws" "$work/server.log" || fail "the event socket never opened"
lk_window
lk_still || fail "the window never came to rest"
eval "$(xdotool getwindowgeometry --shell "$wid")"
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
shot() { cp "$work/still.png" "$shots/e2e-chat-$1.png"; }

# Opens the chat of the list row at window height $1 (Bob 362, the media
# chat 486): the chat view asks for the chat's scheduled messages as it
# opens. Clicks again while it has not.
bob=1 media=6
openChat() {
  local row=$1 chat=$2 reads clicked=0
  reads=$(grep -c "^GET /api/v1/chats/$chat/scheduled" "$requests")
  _opened() {
    [ "$(grep -c "^GET /api/v1/chats/$chat/scheduled" "$requests")" -gt "$reads" ] && return 0
    if [ $(($(date +%s) - clicked)) -ge 2 ]; then
      click 135 "$row"
      clicked=$(date +%s)
    fi
    return 1
  }
  await _opened || fail "a click on the row at $row did not open chat $chat"
  rest || fail "chat $chat never came to rest"
}

# The band of the chat pane's right part that differs from $1: "top bottom"
# in window pixels, or nothing when the pane is the same. Left of it lie the
# field's caret and the bubbles that do not move.
band() {
  "$grab" "$work/now.png" >/dev/null 2>&1 || return 1
  local out
  out=$(python3 "$here/changed_band.py" "$1" "$work/now.png" $((X + WIDTH - 300)) $((Y + 100)) \
    $((X + WIDTH - 100)) $((Y + HEIGHT))) || return 1
  [ "$out" = 0 ] && return 0
  out=${out#* }
  local top=${out#*,} bottom=${out##*,}
  echo "$((${top%%-*} - Y)) $((bottom - Y))"
}

# At rest: two grabs alike, and the pane's right part alike again a moment
# later (on a busy machine two grabs of a transition can match).
rest() {
  local same
  _rest() {
    cp "$work/still.png" "$work/rest-a.png"
    lk_still || return 1
    same=$(band "$work/rest-a.png") && [ -z "$same" ]
  }
  lk_still && await _rest
}

# The emoji panel: the key at the field's right end, 84 px from the window's
# right edge and 26 above its bottom.
openChat 362 $bob
cp "$work/still.png" "$work/closed.png"
panel=$((HEIGHT * 38 / 100))
seen=
opened() {
  seen=$(band "$work/closed.png") || return 1
  [ -n "$seen" ] && [ $((${seen#* } - ${seen% *})) -ge "$panel" ]
}
click $((WIDTH - 84)) $((HEIGHT - 26))
await opened || { "$grab" "$shots/e2e-chat-emoji.png" >/dev/null 2>&1; fail "the emoji panel did not open whole (changed rows: ${seen:-none}, panel $panel)"; }
lk_still || fail "the open emoji panel never came to rest"
opened || { shot emoji; fail "the emoji panel shrank once at rest (changed rows: $seen)"; }
shot emoji
echo "emoji panel: rows $seen changed (at least $panel)"
xdotool key --clearmodifiers Escape
closedAgain() { seen=$(band "$work/closed.png") && [ -z "$seen" ]; }
await closedAgain || { "$grab" "$shots/e2e-chat-emoji-closed.png" >/dev/null 2>&1; fail "Escape did not close the emoji panel (changed rows: $seen)"; }
lk_still || fail "the chat never came to rest after the emoji panel"

# The single photo: the garden picture (its ground 46825A) at the top of the
# media chat, scrolled to with the wheel.
openChat 486 $media
at=
photoShown() {
  "$grab" "$work/now.png" >/dev/null 2>&1 || return 1
  at=$(python3 "$here/colour_at.py" "$work/now.png" $((X + 344)) "$Y" $((X + WIDTH)) $((Y + HEIGHT - 80)) 46825A)
  [ -n "$at" ] && return 0
  xdotool mousemove --window "$wid" 760 400 click --repeat 3 --delay 30 4
  return 1
}
await photoShown || fail "the media chat shows no single photo"
# The round video below it keeps playing: the photo stands still instead.
steady() {
  local before=$at
  photoShown && [ "$at" = "$before" ]
}
await steady || fail "the photo never came to rest"
# Black on the window's left edge, where the chat list lies under the viewer.
black() {
  "$grab" "$work/now.png" >/dev/null 2>&1 &&
    [ -n "$(python3 "$here/colour_at.py" "$work/now.png" $((X + 4)) $((Y + 200)) $((X + 60)) $((Y + 700)) 000000)" ]
}
click $((${at% *} + 344)) "${at#* }"
await black || { "$grab" "$shots/e2e-chat-photo.png" >/dev/null 2>&1; fail "a click on the photo at $at opened no viewer"; }
lk_still || fail "the picture viewer never came to rest"
shot photo
echo "photo: the viewer opened from $at"
xdotool key --clearmodifiers Escape
gone() { ! black; }
await gone || fail "Escape did not close the picture viewer"

# A location: the attachment key, the Location tab, a drag of the map, the
# Checklist tab and back, another drag, and the send row under the map.
openChat 362 $bob
drag() {
  xdotool mousemove --window "$wid" 589 471 mousedown 1
  local i
  for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove --window "$wid" $((589 + i * 8)) $((471 + i * 4))
  done
  xdotool mouseup 1
}
cp "$work/still.png" "$work/chat.png"
click 422 748
lk_still "$work/chat.png" || fail "the attachment key opened nothing"
cp "$work/still.png" "$work/panel.png"
click 458 736
lk_still "$work/panel.png" || fail "the Location tab did not open"
# The map asks for its tiles once shown.
await grep -qE '^GET /tiles/[0-9]+/[0-9]+/[0-9]+\.png' "$work/server.log" || fail "the map asked for no tile"
lk_still || fail "the map never came to rest"
cp "$work/still.png" "$work/map.png"
drag
lk_still "$work/map.png" || fail "the drag did not move the map"
cp "$work/still.png" "$work/map.png"
click 546 736
lk_still "$work/map.png" || fail "the Checklist tab did not open"
cp "$work/still.png" "$work/list.png"
click 458 736
lk_still "$work/list.png" || fail "the Location tab did not open again"
cp "$work/still.png" "$work/map.png"
drag
lk_still "$work/map.png" || fail "the second drag did not move the map"
shot location
posts=$(grep -c "^POST /api/v1/chats/$bob/messages " "$requests")
click 446 680
sent() { [ "$(grep -c "^POST /api/v1/chats/$bob/messages " "$requests")" -gt "$posts" ]; }
await sent || fail "the send row posted nothing"
body=$(grep "^POST /api/v1/chats/$bob/messages " "$requests" | tail -1 | cut -d' ' -f3-)
python3 -c '
import json, re, sys
b = json.loads(sys.argv[1])
assert b.get("kind") == "location", b
assert re.fullmatch(r"-?\d+\.\d{6},-?\d+\.\d{6}", b.get("meta", "")), b
' "$body" || fail "the posted message is no location: $body"
lk_still || fail "the chat never came to rest after the location"
shot location-sent
kill -0 "$app_pid" 2>/dev/null || fail "the app ended after sending the location"
echo "location: $body"
exit 0
