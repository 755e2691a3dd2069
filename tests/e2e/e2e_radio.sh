#!/usr/bin/env bash
# Two people on one dev server through an outage, by radio: larkspur as alice
# and larkspur as bob, each on its own Xvfb display with its own HOME. Each
# chooses a simulated Meshtastic node of the dev server on the radio page
# (Settings, Radio, its address, Return; Escape back) and opens their private
# chat. The server goes away ("/away": HTTP and beacon stop, the radios stay
# up); once both apps are in the community mode alice sends a text, and bob's
# chat shows it with no server to carry it. The server comes back ("/back"):
# alice's app hands the carried copy in, the server files it once, bob's app
# takes the filed message (its read mark names it) and neither screen gains a
# second bubble. Waits for log lines and screen states with deadlines.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
here=$(dirname "$0")
. "$here/lib.sh"
lk_setup
bob_pid= x2_pid=
trap 'kill $app_pid $bob_pid $server_pid $x_pid $x2_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

lk_xvfb 260 310 || { echo "Xvfb did not start"; exit 1; }
alice_display=$display
first_x=$x_pid
lk_xvfb 260 310 || { echo "a second Xvfb did not start"; exit 1; }
bob_display=$display x2_pid=$x_pid x_pid=$first_x

users=$work/users.log
lk_devserver --user-log "$users"
chat=1
logged() { grep -qE "$1" "$users"; }
said() { grep -qF "$2" "$work/$1.log"; }
ms() { date +%s%3N; }
# The dev server's first two radios and its outage switch, as it prints them.
mapfile -t nodes < <(sed -n 's/^meshtastic node: \([0-9.:]*\) .*/\1/p' "$work/server.log" | head -2)
control=$(sed -n 's|^outage: \(http://[^ ]*\)/away .*|\1|p' "$work/server.log")
[ "${#nodes[@]}" = 2 ] && [ -n "$control" ] || fail "the dev server printed no radios or no outage switch"

lk_instance alice "$alice_display"
app_pid=$instance_pid
lk_instance bob "$bob_display"
bob_pid=$instance_pid
for who in alice bob; do
  await logged "^$who GET /api/v1/ws" || fail "$who's event socket never opened"
  await logged "^$who POST /api/v1/flock/keys " || fail "$who's app never registered its community keys"
done

window() {
  DISPLAY=$1 xdotool search --sync --onlyvisible --pid "$2" | head -1
}
alice_wid=$(window "$alice_display" "$app_pid")
bob_wid=$(window "$bob_display" "$bob_pid")
[ -n "$alice_wid" ] && [ -n "$bob_wid" ] || fail "a window is missing"
geometry() { eval "$(DISPLAY=$1 xdotool getwindowgeometry --shell "$2")"; }
# tap DISPLAY WINDOW X Y: a click at that point of the window.
tap() { DISPLAY=$1 xdotool mousemove --window "$2" "$3" "$4" click 1; }
# band DISPLAY WINDOW BEFORE.png AFTER.png X0 Y0 X1 Y1: the changed band of
# that box of the window (changed_band.py's answer).
band() {
  geometry "$1" "$2"
  python3 "$here/changed_band.py" "$3" "$4" $((X + $5)) $((Y + $6)) $((X + $7)) $((Y + $8))
}
# The chat pane: right of the list, between the header and the composer.
chatband() {
  geometry "$1" "$2"
  band "$1" "$2" "$3" "$4" 344 80 $((WIDTH - 4)) $((HEIGHT - 70))
}
# settled DISPLAY WINDOW OUT.png: a grab once two grabs in a row agree on the chat pane.
settled() {
  lk_shot "$1" "$3" && lk_shot "$1" "${3%.png}-next.png" || return 1
  [ "$(chatband "$1" "$2" "$3" "${3%.png}-next.png")" = 0 ]
}
# still WHO DISPLAY [BEFORE.png]: the screen at rest (and unlike BEFORE), kept as $work/WHO-still.png.
still() {
  DISPLAY=$2 watch_pid=$([ "$1" = bob ] && echo "$bob_pid" || echo "$app_pid") lk_still "${3:-}" || return 1
  cp "$work/still.png" "$work/$1-still.png"
}

# The radio page as a user reaches it in the wide window: the Settings tab, the
# Radio row, the address field; Escape goes back; then the Chats tab and the
# private chat, the second row under Saved Messages.
choose() {
  local who=$1 d=$2 wid=$3 node=$4 pid
  pid=$([ "$who" = bob ] && echo "$bob_pid" || echo "$app_pid")
  DISPLAY=$d xdotool windowfocus --sync "$wid" || fail "windowfocus failed on $who's window"
  still "$who" "$d" || fail "$who's window never came to rest"
  cp "$work/$who-still.png" "$work/$who-0.png"
  tap "$d" "$wid" 338 719
  still "$who" "$d" "$work/$who-0.png" || fail "the Settings tab did not open for $who"
  cp "$work/$who-still.png" "$work/$who-1.png"
  tap "$d" "$wid" 91 428
  still "$who" "$d" "$work/$who-1.png" || fail "the Radio row did not open the radio page for $who"
  tap "$d" "$wid" 550 394
  DISPLAY=$d xdotool type --delay 5 "$node"
  DISPLAY=$d xdotool key --clearmodifiers Return
  await logged "^$who POST /api/v1/flock/radio \\{\"node\":[1-9]" ||
    { lk_shot "$d" "$shots/e2e-radio-$who-page.png"; fail "$who's radio $node never told the server its node"; }
  still "$who" "$d" || fail "$who's radio page never came to rest"
  lk_shot "$d" "$shots/e2e-radio-$who-page.png"
  cp "$work/$who-still.png" "$work/$who-2.png"
  DISPLAY=$d xdotool key --clearmodifiers Escape
  still "$who" "$d" "$work/$who-2.png" || fail "Escape did not close $who's radio page"
  cp "$work/$who-still.png" "$work/$who-3.png"
  tap "$d" "$wid" 200 719
  still "$who" "$d" "$work/$who-3.png" || fail "the Chats tab did not open for $who"
  local clicked=0
  opened() {
    logged "^$who POST /api/v1/chats/$chat/read " && return 0
    if [ $(($(ms) - clicked)) -ge 1500 ]; then
      tap "$d" "$wid" 135 362
      clicked=$(ms)
    fi
    return 1
  }
  watch_pid=$pid await opened || fail "a click on the second row did not open $who's chat"
}
choose alice "$alice_display" "$alice_wid" "${nodes[0]}"
choose bob "$bob_display" "$bob_wid" "${nodes[1]}"
# Each has heard the other's radio by the roster the server announced.
for who in alice bob; do
  await logged "^$who GET /api/v1/flock/roster" || fail "$who never fetched the roster"
done
await settled "$alice_display" "$alice_wid" "$shots/e2e-radio-alice-before.png" || fail "alice's chat never settled"
await settled "$bob_display" "$bob_wid" "$shots/e2e-radio-bob-before.png" || fail "bob's chat never settled"
reads_before=$(grep -c "^bob POST /api/v1/chats/$chat/read " "$users")

# The outage.
curl -sf "$control/away" >/dev/null || fail "the outage switch did not answer"
watch_pid=$server_pid await grep -q "larkspur-devserver: away" "$work/server.log" || fail "the server never went away"
away=$(ms)
for who in alice bob; do
  await said "$who" "community: on" || fail "$who's app never went into the community mode"
done
echo "both apps in the community mode $(($(ms) - away)) ms after the server went away"

# Alice types and sends; only the radios can carry it.
DISPLAY=$alice_display xdotool windowfocus --sync "$alice_wid" || fail "windowfocus failed"
text="By radio from alice $$"
DISPLAY=$alice_display xdotool type --delay 5 "$text"
DISPLAY=$alice_display xdotool key --clearmodifiers Return
sent=$(ms)
arrived=
shownAtBob() {
  lk_shot "$bob_display" "$shots/e2e-radio-bob-radio.png" || return 1
  arrived=$(chatband "$bob_display" "$bob_wid" "$shots/e2e-radio-bob-before.png" "$shots/e2e-radio-bob-radio.png")
  [ "${arrived%% *}" -gt 200 ]
}
watch_pid=$bob_pid await shownAtBob || fail "bob's chat did not show alice's radio message: $arrived"
echo "bob's chat showed it $(($(ms) - sent)) ms after alice's Return (band $arrived)"
logged "^alice POST /api/v1/chats/$chat/messages" && fail "alice's app posted the message to a server that was away"
await settled "$bob_display" "$bob_wid" "$shots/e2e-radio-bob-radio.png" || fail "bob's chat never settled"
await settled "$alice_display" "$alice_wid" "$shots/e2e-radio-alice-radio.png" || fail "alice's chat never settled"

# The server comes back: alice's copy is handed in and filed once.
curl -sf "$control/back" >/dev/null || fail "the outage switch did not answer"
back=$(ms)
await logged "^alice POST /api/v1/flock/ingest " || fail "alice's app never handed the carried copy in"
for who in alice bob; do
  await said "$who" "community: off" || fail "$who's app stayed in the community mode"
done
# Bob's open chat takes the filed message: a read mark with its server id.
newRead() { [ "$(grep -c "^bob POST /api/v1/chats/$chat/read " "$users")" -gt "$reads_before" ]; }
await newRead || fail "bob's open chat never took the filed message"
id=$(grep "^bob POST /api/v1/chats/$chat/read " "$users" | tail -1 | sed -n 's/.*"message_id":\([0-9]*\).*/\1/p')
echo "the server filed it as message $id; bob's app read it $(($(ms) - back)) ms after the server came back"

# The server holds the text once.
copies=$(python3 - "http://127.0.0.1:$port" "$chat" "$text" <<'EOF'
import json, sys, urllib.request
base, chat, text = sys.argv[1:4]
def call(path, body=None, token=None):
    req = urllib.request.Request(base + "/api/v1" + path, data=json.dumps(body).encode() if body else None,
                                 headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    return json.load(urllib.request.urlopen(req, timeout=30))
token = call("/auth/login", {"login": "bob", "password": "larkspur"})["token"]
print(sum(1 for m in call("/chats/%s/messages?limit=50" % chat, token=token) if m.get("text") == text))
EOF
) || fail "the server's history did not answer"
[ "$copies" = 1 ] || fail "the server holds the text $copies times"

# Neither chat gained a bubble: what changed since the radio copy is far less
# than the arrival changed (a mark at most).
await settled "$bob_display" "$bob_wid" "$shots/e2e-radio-bob-after.png" || fail "bob's chat never settled"
await settled "$alice_display" "$alice_wid" "$shots/e2e-radio-alice-after.png" || fail "alice's chat never settled"
bob_change=$(chatband "$bob_display" "$bob_wid" "$shots/e2e-radio-bob-radio.png" "$shots/e2e-radio-bob-after.png")
alice_change=$(chatband "$alice_display" "$alice_wid" "$shots/e2e-radio-alice-radio.png" "$shots/e2e-radio-alice-after.png")
echo "after the server came back: bob's chat changed $bob_change, alice's $alice_change (the arrival: $arrived)"
for change in "$bob_change" "$alice_change"; do
  [ $((${change%% *} * 4)) -lt "${arrived%% *}" ] || fail "a chat changed as much as a new bubble: $change"
done
exit 0
