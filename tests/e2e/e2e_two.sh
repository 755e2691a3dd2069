#!/usr/bin/env bash
# Two people on one dev server, live: larkspur as alice and larkspur as bob,
# each on its own Xvfb display with its own HOME, both with their private chat
# open (LK_DEV_CHAT). Alice types a text and sends it; without reopening
# anything bob's app takes it from the event socket: it marks the new message
# read (bob POST /api/v1/chats/1/read with its id) and bob's screen shows it
# in the chat list and in the open chat. Bob double-clicks the new bubble (the
# quick reaction); alice's app fetches the reacted message and her screen
# changes under her bubble. Then bob's app quits: the header of alice's open
# chat turns from "online" to his last visit. Waits for the user log and
# screen states with deadlines; prints how long each delivery took.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup
bob_pid= x2_pid=
trap 'kill $app_pid $bob_pid $server_pid $x_pid $x2_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

lk_xvfb 140 190 || { echo "Xvfb did not start"; exit 1; }
alice_display=$display
first_x=$x_pid
lk_xvfb 140 190 || { echo "a second Xvfb did not start"; exit 1; }
bob_display=$display x2_pid=$x_pid x_pid=$first_x

users=$work/users.log
lk_devserver --user-log "$users"
chat=1
logged() { grep -qE "$1" "$users"; }
ms() { date +%s%3N; }

lk_instance alice "$alice_display" LK_DEV_CHAT=$chat
app_pid=$instance_pid
lk_instance bob "$bob_display" LK_DEV_CHAT=$chat
bob_pid=$instance_pid
bobAlive() { kill -0 "$bob_pid" 2>/dev/null || fail "bob's app ended: $(cat "$work/bob.log")"; }

for who in alice bob; do
  await logged "^$who GET /api/v1/ws" || fail "$who's event socket never opened"
  await logged "^$who POST /api/v1/chats/$chat/read " || fail "LK_DEV_CHAT did not open $who's chat"
done
bobAlive

# The windows and their panes: the list left of x 340, the chat right of it
# between its header and its composer.
window() {
  DISPLAY=$1 xdotool search --sync --onlyvisible --pid "$2" | head -1
}
alice_wid=$(window "$alice_display" "$app_pid")
bob_wid=$(window "$bob_display" "$bob_pid")
[ -n "$alice_wid" ] && [ -n "$bob_wid" ] || fail "a window is missing"
DISPLAY=$alice_display xdotool windowfocus --sync "$alice_wid" || fail "windowfocus failed"
DISPLAY=$bob_display xdotool windowfocus --sync "$bob_wid" || fail "windowfocus failed"
geometry() { eval "$(DISPLAY=$1 xdotool getwindowgeometry --shell "$2")"; }
# panediff DISPLAY BEFORE.png AFTER.png list|chat: the changed band of that pane
# of the display's window.
panediff() {
  geometry "$1" "$([ "$1" = "$bob_display" ] && echo "$bob_wid" || echo "$alice_wid")"
  if [ "$4" = list ]; then
    python3 "$here/changed_band.py" "$2" "$3" $((X + 8)) $((Y + 110)) $((X + 330)) $((Y + HEIGHT - 8))
  else
    python3 "$here/changed_band.py" "$2" "$3" $((X + 344)) $((Y + 80)) $((X + WIDTH - 4)) $((Y + HEIGHT - 70))
  fi
}
# A grab of the pane once two grabs in a row agree on it.
settled() {
  local d=$1 out=$2 pane=$3
  lk_shot "$d" "$out" && lk_shot "$d" "${out%.png}-next.png" || return 1
  [ "$(panediff "$d" "$out" "${out%.png}-next.png" "$pane")" = 0 ]
}
await settled "$bob_display" "$shots/e2e-two-bob-before.png" chat || fail "bob's chat never settled"
reads_before=$(grep -c "^bob POST /api/v1/chats/$chat/read " "$users")

# Alice types and sends.
DISPLAY=$alice_display xdotool windowfocus --sync "$alice_wid" || fail "windowfocus failed"
text="Sent live from alice to bob $$"
DISPLAY=$alice_display xdotool type --delay 5 "$text"
DISPLAY=$alice_display xdotool key --clearmodifiers Return
await logged "^alice POST /api/v1/chats/$chat/messages .*\"text\":\"$text\"" ||
  fail "alice's app posted no message with the typed text"
sent=$(ms)

# Bob's app marks the new message read: it came in on the socket.
newRead() { [ "$(grep -c "^bob POST /api/v1/chats/$chat/read " "$users")" -gt "$reads_before" ]; }
await newRead || fail "bob's open chat never took alice's message"
read_ms=$(($(ms) - sent))
id=$(grep "^bob POST /api/v1/chats/$chat/read " "$users" | tail -1 | sed -n 's/.*"message_id":\([0-9]*\).*/\1/p')
[ -n "$id" ] || fail "bob's read mark names no message"
echo "bob's app read message $id ${read_ms} ms after alice's post"
bobAlive

# Bob's screen: the list row and the open chat both changed, on one grab
# taken at the time printed.
list= band= shown_ms=
bothChanged() {
  lk_shot "$bob_display" "$shots/e2e-two-bob-after.png" || return 1
  shown_ms=$(($(ms) - sent))
  list=$(panediff "$bob_display" "$shots/e2e-two-bob-before.png" "$shots/e2e-two-bob-after.png" list)
  band=$(panediff "$bob_display" "$shots/e2e-two-bob-before.png" "$shots/e2e-two-bob-after.png" chat)
  [ "${list%% *}" -gt 200 ] && [ "${band%% *}" -gt 200 ]
}
await bothChanged || fail "bob's screen did not show it: list $list, chat $band"
echo "bob's screen showed it in the list and the open chat by ${shown_ms} ms after alice's post (chat band $band)"
if grep -q "^bob GET /api/v1/chats/$chat/messages?limit=50" <(sed -n "/^alice POST \/api\/v1\/chats\/$chat\/messages /,\$p" "$users"); then
  echo "note: bob's app reloaded the chat's history after the post"
fi

# Bob double-clicks the new bubble: the lowest changed band of his chat pane.
box=${band#* }
left=${box%%,*} rest=${box#*,}
top=${rest%%-*} rest=${box#*-}
right=${rest%%,*} bottom=${box##*,}
await settled "$alice_display" "$shots/e2e-two-alice-before.png" chat ||
  fail "alice's chat never settled"
geometry "$bob_display" "$bob_wid"
DISPLAY=$bob_display xdotool windowfocus --sync "$bob_wid" || fail "windowfocus failed on bob's window"
clicked=0
react() {
  logged "^bob POST /api/v1/messages/$id/reactions" && return 0
  if [ $(($(ms) - clicked)) -ge 1500 ]; then
    DISPLAY=$bob_display xdotool mousemove $(((left + right) / 2)) $(((top + bottom) / 2)) click --repeat 2 --delay 90 1
    clicked=$(ms)
  fi
  return 1
}
await react || { lk_shot "$bob_display" "$shots/e2e-two-bob-react.png"; fail "bob's double click sent no reaction to $id"; }
reacted=$(ms)
await logged "^alice GET /api/v1/chats/$chat/messages\\?limit=1&before=$((id + 1))" ||
  fail "alice's app did not fetch the reacted message"
seen_ms=
aliceChanged() {
  lk_shot "$alice_display" "$shots/e2e-two-alice-after.png" || return 1
  seen_ms=$(($(ms) - reacted))
  band=$(panediff "$alice_display" "$shots/e2e-two-alice-before.png" "$shots/e2e-two-alice-after.png" chat)
  [ "${band%% *}" -gt 100 ]
}
await aliceChanged || fail "alice's screen did not change after bob's reaction: $band"
echo "alice's screen showed bob's reaction by ${seen_ms} ms after it was sent"

# Bob's app quits: alice's chat header no longer says he is online.
headerdiff() {
  geometry "$alice_display" "$alice_wid"
  python3 "$here/changed_band.py" "$1" "$2" $((X + 344)) $((Y + 4)) $((X + WIDTH - 4)) $((Y + 60))
}
headerSettled() {
  lk_shot "$alice_display" "$shots/e2e-two-alice-online.png" &&
    lk_shot "$alice_display" "$shots/e2e-two-alice-online-next.png" || return 1
  [ "$(headerdiff "$shots/e2e-two-alice-online.png" "$shots/e2e-two-alice-online-next.png")" = 0 ]
}
await headerSettled || fail "alice's chat header never settled"
kill "$bob_pid"
wait "$bob_pid" 2>/dev/null
bob_pid=
gone=$(ms)
header=
headerChanged() {
  lk_shot "$alice_display" "$shots/e2e-two-alice-offline.png" || return 1
  header=$(headerdiff "$shots/e2e-two-alice-online.png" "$shots/e2e-two-alice-offline.png")
  [ "${header%% *}" -gt 40 ]
}
await headerChanged || fail "alice's chat header still showed bob online after his app quit: $header"
echo "alice's chat header showed bob gone $(($(ms) - gone)) ms after his app quit"
exit 0
