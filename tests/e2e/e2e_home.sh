#!/usr/bin/env bash
# The home screen end to end: larkspur on a private Xvfb display, signed in to
# larkspur-devserver on a free loopback port through the developer switches,
# with a fresh HOME and no session bus. Ctrl+0 opens Saved Messages (the
# server sees POST /api/v1/chats/saved) and its row, first, is drawn in the
# accent; the screen shows the sidebar card;
# at 600 wide the sidebar fills the window. Waits for log lines and window
# states with deadlines.
set -u
app=$1 devserver=$2 grab=$3 shots=$4
. "$(dirname "$0")/lib.sh"
lk_setup

lk_xvfb 140 190 || { echo "Xvfb did not start"; exit 1; }

lk_devserver

DISPLAY=$display QT_QPA_PLATFORM=xcb LK_DEV_SERVER="http://127.0.0.1:$port" LK_DEV_LOGIN=alice \
  LK_DEV_PASSWORD=larkspur "$app" >"$work/app.log" 2>&1 &
app_pid=$!
export DISPLAY=$display

await grep -q "^GET /api/v1/ws" "$work/server.log" || fail "the event socket never opened"
lk_window

saved() { grep -c "^POST /api/v1/chats/saved" "$work/server.log"; }
before=$(saved)
# Pressed again each second until it is answered: on a loaded machine the first
# press can come before the home screen has taken the focus.
pressed=0
askedSaved() {
  [ "$(saved)" -gt "$before" ] && return 0
  if [ $(($(date +%s) - pressed)) -ge 1 ]; then
    xdotool key --clearmodifiers ctrl+0
    pressed=$(date +%s)
  fi
  return 1
}
await askedSaved || fail "ctrl+0 did not ask for Saved Messages"

geometry() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
}
# The colours at points relative to the window: "dx,dy" ...
probe() {
  local out=$1; shift
  geometry
  local points=()
  for p in "$@"; do points+=("$((X + ${p%,*})),$((Y + ${p#*,}))"); done
  "$grab" "$out" "${points[@]}" | grep -v "close button" | awk '{print $2}'
}

# Wide: the card stands 12 px in from the window's edges, in another colour than the margin.
geometry
mid=$((HEIGHT / 2))
wideShot=$shots/e2e-home.png
await bash -c '"$0" "$1" >/dev/null' "$grab" "$wideShot" || fail "the window showed no title bar"

# Saved Messages is open: its row, the first (pinned), is filled with accentBase
# (the default accent, 5286ef). A column through the upper list is sampled
# until the fill shows and two grabs in a row agree (the pane's fade is over).
accent=5286ef
column=()
for y in $(seq 120 4 340); do column+=("150,$y"); done
# The pane's middle and its header, where the open chat fades in.
pane=()
for x in $(seq $((WIDTH / 2)) 40 $((WIDTH - 40))); do pane+=("$x,28" "$x,$mid"); done
previous=
savedSelected() {
  local now n
  now=$(probe "$wideShot" "${column[@]}" "${pane[@]}" | xargs)
  n=$(tr ' ' '\n' <<<"$now" | head -${#column[@]} | grep -c "^$accent$")
  [ "$now" = "$previous" ] && [ "$n" -ge 8 ] && return 0
  previous=$now
  return 1
}
await savedSelected || fail "no row drawn in accentBase after ctrl+0: $previous"
first=$(tr ' ' '\n' <<<"$previous" | head -${#column[@]} | grep -n "^$accent$" | head -1 | cut -d: -f1)
top=$((120 + (first - 1) * 4))
echo "saved row filled from y $top"
# The stories bar (about 100 points) lies above the first row.
[ "$top" -lt 380 ] || fail "the selected row starts at y $top: Saved is not the first row"
read -r margin card bottom < <(probe "$wideShot" "5,$mid" "24,$mid" "150,$((HEIGHT - 4))" | xargs)
echo "wide ${WIDTH}x${HEIGHT}: margin $margin, card $card, bottom margin $bottom"
[ -n "$margin" ] && [ "$margin" != "$card" ] || fail "no sidebar card beside the margin"
[ "$margin" = "$bottom" ] || fail "the card does not stand off the bottom edge"

# Narrow on the settings tab (nothing is pushed there): the sidebar fills the window.
xdotool key --clearmodifiers ctrl+comma
xdotool windowsize "$wid" 600 780
narrow() { geometry; [ "$WIDTH" = 600 ]; }
await narrow || fail "the window did not narrow"
mid=$((HEIGHT / 2))
narrowShot=$shots/e2e-home-narrow.png
# The right sample keeps off the list's scroll bar, as the left one keeps 24 px in.
stable() {
  read -r left inner right < <(probe "$narrowShot" "5,$mid" "24,$mid" "576,$mid" | xargs)
  [ "$left" = "$inner" ] && [ "$left" = "$right" ]
}
await stable || fail "narrow: left $left, inner $inner, right $right: the sidebar does not fill the window"
read -r bar < <(probe "$narrowShot" "300,$((HEIGHT - 41))" | xargs)
echo "narrow: left $left, inner $inner, right $right, tab bar $bar"
[ "$bar" != "$left" ] || fail "no tab bar at the bottom centre"
exit 0
